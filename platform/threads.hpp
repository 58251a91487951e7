#pragma once
// Threads nobody joins (readers of a child's output, reapers of children,
// the window's start-up, command workers, uploads and probes whose caller
// stopped waiting), counted while they run: the process waits for them
// before it ends, since one still inside the network or TLS libraries when
// the process exits crashes in their exit-time cleanup. Every such thread of
// the launcher is counted here, whichever layer starts it, so one wait
// covers them all.

#include <chrono>
#include <functional>
#include <string_view>

#include "base/error.hpp"

namespace bm::platform {

// Starts `body` on a thread of its own, counted until `body` and what it
// holds are gone. CoreError::Io "cannot start the {what} thread: {reason}"
// (the system's reason alone in `detail`) when no thread can be started. An
// exception from `body` ends it quietly.
Status start_counted_thread(std::string_view what, std::function<void()> body);

// An errno value to fail the start of the `what` thread with, or 0 to let it
// start. The launcher's own definition lets every start run; the launcher's
// test build links one of its own (tests/driven): no shortage of threads can
// be made for real that still leaves GTK the threads it needs to show the
// player the message about it.
int thread_fault(std::string_view what);

// Waits until every counted thread has ended or is parked, at most `limit`;
// true when none is busy. The calling thread never waits for itself.
bool wait_counted_threads_idle(std::chrono::milliseconds limit);

// While one lives, the counted thread that made it is parked: blocked in a
// wait that holds nothing the process's end could break (an idle worker
// waiting for work, a child's reaping, a pipe a game may hold open for
// hours), so the wait above goes on without it. Does nothing on a thread
// that is not counted.
class ParkedScope {
  public:
    ParkedScope();
    ~ParkedScope();
    ParkedScope(const ParkedScope&) = delete;
    ParkedScope& operator=(const ParkedScope&) = delete;

    struct Thread;

  private:
    Thread* self_;
};

} // namespace bm::platform

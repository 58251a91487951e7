#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "entry.hpp"
#include "platform/named_event.hpp"
#include "services/background.hpp"

namespace {

// Enough for an endpoint-list refresh, a probe, an upload or a command's job
// that is under way to finish; one stuck longer on the network is cut off.
constexpr std::chrono::seconds kBackgroundExitWait{3};

} // namespace

int main() {
    const int code = bm::app::run_entry();
    // The window is gone and the single-instance guard released, unless
    // start-up work still runs: then the guard goes when that work ends or
    // with the process, and a new start waits at most this long for it. The
    // wait covers every counted thread, the platform's and the shell's as
    // well as the background work and the command workers; parked ones (idle
    // workers, reapers of children that outlive us) are not waited for.
    (void)bm::wait_background_idle(kBackgroundExitWait);
    // Parked threads, or one stuck past the wait, may still be running: end
    // without static destructors tearing down what they use, so what they
    // would have released goes now.
    bm::platform::unlink_created_named_events();
    std::fflush(nullptr);
    std::_Exit(code);
}

#pragma once
// Background threads that nobody joins (uploads, probes whose caller stopped
// waiting): the platform's counted threads, so that their end is awaited
// with every other counted thread's (`platform/threads.hpp`).

#include <chrono>
#include <functional>
#include <string_view>

#include "base/error.hpp"

namespace bm {

// Starts `body` on a thread of its own; CoreError::Io naming `what` when no
// thread can be started. An exception from `body` ends it quietly.
Status start_background(std::string_view what, std::function<void()> body);

// Waits until every counted thread (these and the platform's own) has ended
// or is parked, at most `limit`; true when none is left busy.
bool wait_background_idle(std::chrono::milliseconds limit);

} // namespace bm

#pragma once
// Background threads that nobody joins (uploads, probes whose caller stopped
// waiting), counted while they run so that their end can still be awaited:
// a thread still inside the network or TLS libraries when the process exits
// crashes in their exit-time cleanup.

#include <chrono>
#include <functional>
#include <string_view>

#include "base/error.hpp"

namespace bm {

// Starts `body` on a thread of its own; CoreError::Io naming `what` when no
// thread can be started. An exception from `body` ends it quietly.
Status start_background(std::string_view what, std::function<void()> body);

// Waits until every background thread has ended, at most `limit`; true when
// none is left running.
bool wait_background_idle(std::chrono::milliseconds limit);

} // namespace bm

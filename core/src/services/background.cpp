/*
 * Forwards to the platform's counted threads, so background work is awaited together with the
 * platform's own threads.
 */
#include "services/background.hpp"

#include "platform/threads.hpp"

namespace bm {

Status start_background(std::string_view what, std::function<void()> body) {
    return platform::start_counted_thread(what, std::move(body));
}

bool wait_background_idle(std::chrono::milliseconds limit) { return platform::wait_counted_threads_idle(limit); }

} // namespace bm

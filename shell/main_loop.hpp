#pragma once
// The shell's main thread and its loop, for the shell's own files: GTK and
// WebKit are touched only there, so work from other threads is posted to it.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include <glib.h>

#include "base/error.hpp"

namespace bm::shell {

// Records the calling thread as the main thread (the one that builds the
// window and runs the loop).
void note_main_thread();
bool is_main_thread();

// Whether the loop has ended: work posted to it from now on never runs.
bool loop_stopped();
void set_loop_stopped(bool stopped);

// Queues `fn` on the default main context, or runs it now on the main thread.
// Queued work that has not run when the loop ends never runs.
void post_main(std::function<void()> fn);

// The failure of work that needed the loop after it had ended.
Status loop_ended();

// The message of a GError, which it frees.
std::string gerror_text(GError* err);

// Waits for a result from the main thread; false when the loop has ended
// without producing it.
template <class T>
bool wait_main(std::future<T>& fut, std::chrono::milliseconds budget = std::chrono::hours(24 * 365)) {
    const auto end = std::chrono::steady_clock::now() + budget;
    while (fut.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        if (loop_stopped() || std::chrono::steady_clock::now() >= end) return false;
    }
    return true;
}

// Runs `fn` on the main thread and waits for its result; `stopped` when the
// loop has already ended.
template <class R> R call_main(std::function<R()> fn, R stopped) {
    if (is_main_thread()) return fn();
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto fut = task->get_future();
    post_main([task] { (*task)(); });
    if (!wait_main(fut)) return stopped;
    return fut.get();
}

} // namespace bm::shell

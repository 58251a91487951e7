#include "shell/main_loop.hpp"

#include <atomic>
#include <thread>

namespace bm::shell {

namespace {
std::thread::id g_main_thread;
std::atomic<bool> g_loop_stopped{false};
} // namespace

void note_main_thread() { g_main_thread = std::this_thread::get_id(); }

bool is_main_thread() { return std::this_thread::get_id() == g_main_thread; }

bool loop_stopped() { return g_loop_stopped.load(); }

void set_loop_stopped(bool stopped) { g_loop_stopped = stopped; }

void post_main(std::function<void()> fn) {
    if (is_main_thread()) {
        fn();
        return;
    }
    auto* heap = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            // The main context still turns after the loop has ended, while
            // the page's processes end; work meant for the loop stays undone.
            if (!loop_stopped()) (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

Status loop_ended() { return fail(CoreError::io("the launcher is shutting down")); }

std::string gerror_text(GError* err) {
    std::string s = err && err->message ? err->message : "unknown error";
    if (err) g_error_free(err);
    return s;
}

} // namespace bm::shell

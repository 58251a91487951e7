#include "services/background.hpp"

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace bm {

namespace {

struct Task {
    std::thread thread;
    bool done = false;
};

struct Background {
    std::mutex mu;
    std::condition_variable ended;
    std::list<Task> tasks;
};

Background& state() {
    static auto* s = new Background(); // never destroyed: threads may outlive main
    return *s;
}

// Joins the threads whose body has returned; each is at most a few
// instructions from its end, so the joins are short.
void reap(Background& s) {
    for (auto it = s.tasks.begin(); it != s.tasks.end();) {
        if (!it->done) {
            ++it;
            continue;
        }
        it->thread.join();
        it = s.tasks.erase(it);
    }
}

} // namespace

Status start_background(std::string_view what, std::function<void()> body) {
    auto& s = state();
    std::lock_guard lock(s.mu);
    reap(s);
    auto& task = s.tasks.emplace_back();
    try {
        // The thread waits for `lock` before it reads `task`, so the handle is
        // in place by then.
        task.thread = std::thread([&s, &task, body = std::move(body)] {
            try {
                body();
            } catch (...) {}
            {
                std::lock_guard done_lock(s.mu);
                task.done = true;
            }
            s.ended.notify_all();
        });
    } catch (const std::system_error& e) {
        s.tasks.pop_back();
        return fail(CoreError::io(fmt::format("cannot start the {} thread: {}", what, e.what())));
    }
    return {};
}

bool wait_background_idle(std::chrono::milliseconds limit) {
    auto& s = state();
    std::unique_lock lock(s.mu);
    s.ended.wait_for(lock, limit, [&] {
        for (const auto& t : s.tasks)
            if (!t.done) return false;
        return true;
    });
    reap(s);
    return s.tasks.empty();
}

} // namespace bm

#include "platform/threads.hpp"

#include <condition_variable>
#include <cstdlib>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace bm::platform {

struct ParkedScope::Thread {
    std::thread handle;
    bool done = false;
    int parked = 0; // parked scopes alive on this thread
};

namespace {

using Counted = ParkedScope::Thread;

struct Registry {
    std::mutex mu;
    std::condition_variable changed;
    std::list<Counted> threads;
};

thread_local Counted* t_self = nullptr;

// Moves the threads whose body has ended out of the count, to be joined
// once the lock is released: each is at most a few instructions from its
// end, and none may wait for the lock while it is joined.
std::list<Counted> take_ended(Registry& r) {
    std::list<Counted> ended;
    for (auto it = r.threads.begin(); it != r.threads.end();) {
        const auto next = std::next(it);
        if (it->done) ended.splice(ended.end(), r.threads, it);
        it = next;
    }
    return ended;
}

void join_all(std::list<Counted>& ended) {
    for (auto& t : ended)
        t.handle.join();
}

Registry& registry() {
    static auto* r = [] {
        auto* made = new Registry(); // never destroyed: counted threads may outlive main
        // A thread whose body has ended may still be in its thread-exit
        // clean-up (the TLS libraries' per-thread state): the process ends
        // only after it, even when nobody waited for the count (a test, a
        // command run without the window).
        std::atexit([] {
            std::list<Counted> ended;
            {
                std::lock_guard lock(registry().mu);
                ended = take_ended(registry());
            }
            join_all(ended);
        });
        return made;
    }();
    return *r;
}

void set_parked(Counted& self, int change) {
    auto& r = registry();
    {
        std::lock_guard lock(r.mu);
        self.parked += change;
    }
    r.changed.notify_all();
}

} // namespace

Status start_counted_thread(std::string_view what, std::function<void()> body) {
    auto& r = registry();
    std::list<Counted> ended;
    Status started;
    {
        std::lock_guard lock(r.mu);
        ended = take_ended(r);
        auto& self = r.threads.emplace_back();
        try {
            // The thread waits for `lock` before it marks `self` done, so the
            // handle is in place by then.
            self.handle = std::thread(
                [&r, &self](std::function<void()> run) {
                    t_self = &self;
                    try {
                        run();
                    } catch (...) {}
                    run = nullptr; // what the body holds goes before the thread counts as ended
                    {
                        std::lock_guard done_lock(r.mu);
                        self.done = true;
                    }
                    r.changed.notify_all();
                },
                std::move(body));
        } catch (const std::system_error& e) {
            r.threads.pop_back();
            auto error = CoreError::io(fmt::format("cannot start the {} thread: {}", what, e.what()));
            error.detail = e.what();
            started = fail(std::move(error));
        }
    }
    join_all(ended);
    return started;
}

bool wait_counted_threads_idle(std::chrono::milliseconds limit) {
    auto& r = registry();
    const Counted* caller = t_self;
    std::list<Counted> ended;
    bool idle = false;
    {
        std::unique_lock lock(r.mu);
        idle = r.changed.wait_for(lock, limit, [&] {
            for (const auto& t : r.threads)
                if (!t.done && t.parked == 0 && &t != caller) return false;
            return true;
        });
        ended = take_ended(r);
    }
    join_all(ended);
    return idle;
}

ParkedScope::ParkedScope() : self_(t_self) {
    if (self_ != nullptr) set_parked(*self_, +1);
}

ParkedScope::~ParkedScope() {
    if (self_ != nullptr) set_parked(*self_, -1);
}

} // namespace bm::platform

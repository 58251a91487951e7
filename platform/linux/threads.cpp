#include "platform/threads.hpp"

#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace bm::platform {

struct ParkedScope::Thread {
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

Registry& registry() {
    static auto* r = new Registry(); // never destroyed: counted threads may outlive main
    return *r;
}

thread_local Counted* t_self = nullptr;

// Drops the threads whose body has ended from the count. They were
// detached when started: one that ends while the process exits (a reaper
// whose game ended just then) is never left behind unjoined, and the system
// frees each thread's stack as soon as it ends.
void forget_ended(Registry& r) {
    r.threads.remove_if([](const Counted& t) { return t.done; });
}

CoreError cannot_start(std::string_view what, const std::string& reason) {
    auto error = CoreError::io(fmt::format("cannot start the {} thread: {}", what, reason));
    error.detail = reason;
    return error;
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

// Weak: the launcher's test build replaces it, and no other executable can,
// since nothing else defines the symbol.
[[gnu::weak]] int thread_fault(std::string_view) { return 0; }

Status start_counted_thread(std::string_view what, std::function<void()> body) {
    if (const int e = thread_fault(what)) return fail(cannot_start(what, std::strerror(e)));
    auto& r = registry();
    Status started;
    {
        std::lock_guard lock(r.mu);
        forget_ended(r);
        auto& self = r.threads.emplace_back();
        try {
            std::thread(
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
                std::move(body))
                .detach();
        } catch (const std::system_error& e) {
            r.threads.pop_back();
            started = fail(cannot_start(what, e.what()));
        }
    }
    return started;
}

bool wait_counted_threads_idle(std::chrono::milliseconds limit) {
    auto& r = registry();
    const Counted* caller = t_self;
    std::unique_lock lock(r.mu);
    const bool idle = r.changed.wait_for(lock, limit, [&] {
        for (const auto& t : r.threads)
            if (!t.done && t.parked == 0 && &t != caller) return false;
        return true;
    });
    forget_ended(r);
    return idle;
}

ParkedScope::ParkedScope() : self_(t_self) {
    if (self_ != nullptr) set_parked(*self_, +1);
}

ParkedScope::~ParkedScope() {
    if (self_ != nullptr) set_parked(*self_, -1);
}

} // namespace bm::platform

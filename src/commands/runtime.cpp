#include "commands/runtime.hpp"

#include <atomic>

#include <fmt/format.h>

#include "platform/threads.hpp"
#include "services/background.hpp"

namespace bm::commands {

WorkerPool::WorkerPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(max_threads), idle_timeout_(idle_timeout) {}

bool WorkerPool::submit(std::function<void()> work) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(work));
    // Idle workers that are already woken still count as idle until they take
    // an item, so compare with the queue, not with zero.
    if (idle_ >= queue_.size() || threads_ >= max_threads_) {
        cv_.notify_one();
        return true;
    }
    if (start_background("worker", [this] { worker(); })) {
        ++threads_;
    } else {
        if (threads_ == 0) {
            queue_.pop_back();
            return false;
        }
        cv_.notify_one(); // a running worker takes it in turn
    }
    return true;
}

void WorkerPool::worker() {
    std::unique_lock lock(mu_);
    for (;;) {
        while (queue_.empty()) {
            ++idle_;
            bool woken;
            {
                // Waiting for work holds nothing: the wait at exit goes on
                // without an idle worker.
                const platform::ParkedScope parked;
                woken = cv_.wait_for(lock, idle_timeout_, [this] { return !queue_.empty(); });
            }
            --idle_;
            if (!woken) {
                --threads_;
                return;
            }
        }
        auto work = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        try {
            work();
        } catch (...) {
            // Work items report their own faults; nothing may end the worker.
        }
        work = nullptr; // drop what it holds before waiting again
        lock.lock();
    }
}

// Never destroyed: detached workers may still use them while the process ends.
WorkerPool& task_pool() {
    static auto* pool = new WorkerPool(512, std::chrono::seconds(10));
    return *pool;
}

WorkerPool& blocking_pool() {
    static auto* pool = new WorkerPool(512, std::chrono::seconds(10));
    return *pool;
}

std::uint64_t next_task_id() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

std::string panic_text(std::uint64_t id, const std::exception_ptr& fault) {
    try {
        if (fault) std::rethrow_exception(fault);
    } catch (const std::exception& e) {
        return fmt::format("task {} panicked with message \"{}\"", id, e.what());
    } catch (const std::string& s) {
        return fmt::format("task {} panicked with message \"{}\"", id, s);
    } catch (const char* s) {
        return fmt::format("task {} panicked with message \"{}\"", id, s);
    } catch (...) {}
    return fmt::format("task {} panicked", id);
}

} // namespace bm::commands

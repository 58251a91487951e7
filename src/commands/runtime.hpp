#pragma once
// Where commands run off the main thread: tasks on one pool of workers, and
// the blocking jobs they hand off (file, network, process and folder-picker
// work) on another, so neither the event loop nor the task workers wait on
// the disk or the network. Both pools grow on demand (a folder picker left
// open holds its worker, never anyone else's) and shrink when idle.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "base/error.hpp"

namespace bm::commands {

class WorkerPool {
  public:
    WorkerPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues `work`; a new thread starts when no idle one can take it. False
    // when no thread could be started to run it (the work is dropped).
    bool submit(std::function<void()> work);

  private:
    void worker();

    const std::size_t max_threads_;
    const std::chrono::milliseconds idle_timeout_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
};

// The two process-wide pools; they live as long as the process.
WorkerPool& task_pool();
WorkerPool& blocking_pool();

// A fresh identifier for a task or job, named in its failure text.
std::uint64_t next_task_id();

// The runtime's text for a task or job that ended by an exception:
// "task {} panicked with message \"{}\"", or "task {} panicked" when the
// fault carries no text.
std::string panic_text(std::uint64_t id, const std::exception_ptr& fault);

inline constexpr std::string_view kNoWorker = "cannot start a worker thread";

// Runs `job` on a blocking worker and waits for its result. A job that
// throws gives the panic text instead; the caller's own clean-up still runs
// because nothing is thrown at it. For task bodies only: it waits, so an
// inline command calling it would stall the window's event loop.
template <class F> auto run_job(F job) -> std::expected<std::invoke_result_t<F&>, std::string> {
    using R = std::invoke_result_t<F&>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(job));
    auto result = task->get_future();
    const std::uint64_t id = next_task_id();
    if (!blocking_pool().submit([task] { (*task)(); })) return std::unexpected(std::string(kNoWorker));
    try {
        if constexpr (std::is_void_v<R>) {
            result.get();
            return {};
        } else {
            return result.get();
        }
    } catch (...) {
        return std::unexpected(panic_text(id, std::current_exception()));
    }
}

// run_job for a job of the game-management library: its value, or its
// failure as the page reads it (error_to_ui_string), or the failed job's text.
template <class F> auto run_core_job(F job) {
    using T = typename std::invoke_result_t<F&>::value_type;
    using Out = std::expected<T, std::string>;
    auto done = run_job(std::move(job));
    if (!done) return Out(std::unexpect, std::move(done.error()));
    if (!*done) return Out(std::unexpect, error_to_ui_string(done->error()));
    if constexpr (std::is_void_v<T>)
        return Out();
    else
        return Out(std::move(**done));
}

} // namespace bm::commands

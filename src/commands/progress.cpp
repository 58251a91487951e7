/*
 * Turns the download and check engine's messages into progress events for the page. Each message
 * updates atomic counters or mutex-guarded strings in the sink and then asks for a throttled send.
 * send reads that state back, raises done to the whole-game floor when count_whole_game was used,
 * derives speed from timed samples and an ETA from speed, and emits the event named at
 * construction. The forwarders wrap a sink by reference in the engine's callback types.
 * count_whole_game writes plain fields that engine threads later read, so it has to run before the
 * engine starts.
 */
#include "commands/progress.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "commands/events.hpp"

namespace bm::commands {

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Bytes per second over the window, truncated; saturates instead of wrapping.
std::uint64_t speed(std::uint64_t bytes, double window_secs) {
    // The test below also catches NaN from a zero window; the literal rounds to 2^64 as a double,
    // so any quotient that would not fit saturates rather than reaching an undefined cast.
    const double q = static_cast<double>(bytes) / window_secs;
    if (!(q > 0)) return 0;
    if (q >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(q);
}

} // namespace

// last_sent_ starts one second back, which is more than the 200 ms interval, so the first unforced
// send is not throttled.
ProgressSink::ProgressSink(shell::AppHandle app, std::string event, MonotonicClock clock)
    : app_(std::move(app)), event_(std::move(event)), clock_(std::move(clock)),
      last_sent_(clock_() - std::chrono::seconds(1)) {}

void ProgressSink::on_event(const DownloadEvent& event) {
    std::visit(
        [this](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, dl::Bytes>) {
                // Bytes adds to the running count and records its path as the file shown next.
                done_.fetch_add(m.n, std::memory_order_relaxed);
                std::lock_guard lock(file_mu_);
                file_ = std::string(m.path);
            } else if constexpr (std::is_same_v<M, dl::Rollback>) {
                std::uint64_t cur = done_.load(std::memory_order_relaxed);
                // Subtracts with a floor of zero: cur 100 and n 150 give 0; a failed weak exchange
                // reloads cur and retries.
                while (!done_.compare_exchange_weak(cur, cur > m.n ? cur - m.n : 0, std::memory_order_relaxed)) {}
            } else if constexpr (std::is_same_v<M, dl::Checked>) {
                // The hashed-bytes count is the engine's own; the page never sees it.
                checked_.store(m.checked, std::memory_order_relaxed);
                check_total_.store(m.check_total, std::memory_order_relaxed);
                check_bytes_.store(m.check_bytes, std::memory_order_relaxed);
                check_bytes_total_.store(m.check_bytes_total, std::memory_order_relaxed);
            } else if constexpr (std::is_same_v<M, dl::CheckDone>) {
                // With whole-game counting, m.bytes is taken off the game's size: game 10 GB and
                // m.bytes 4 GB give complete 6 GB and total 10 GB; without it total is m.bytes.
                if (game_bytes_ > 0) {
                    complete_.store(game_bytes_ > m.bytes ? game_bytes_ - m.bytes : 0, std::memory_order_relaxed);
                    total_.store(game_bytes_, std::memory_order_relaxed);
                } else {
                    total_.store(m.bytes, std::memory_order_relaxed);
                }
                std::lock_guard lock(phase_mu_);
                phase_ = "download";
            }
        },
        event);
    emit_throttled(false);
}

void ProgressSink::emit_throttled(bool forced) {
    {
        // The test and the update under one lock: one unforced send per
        // interval however many threads get here together.
        std::lock_guard lock(last_sent_mu_);
        const auto now = clock_();
        if (!forced && now - last_sent_ < kProgressInterval) return;
        last_sent_ = now;
    }
    // send runs after the lock is released, so a forced and an unforced send can overlap; send
    // guards its own state.
    send();
}

void ProgressSink::finish() {
    {
        std::lock_guard lock(phase_mu_);
        phase_ = "done";
    }
    // Forced, so "done" goes out even when another event was sent under 200 ms ago.
    emit_throttled(true);
}

void ProgressSink::count_whole_game(std::uint64_t game_bytes, std::uint64_t stored_before) {
    game_bytes_ = game_bytes;
    // Clamped so the floor can never exceed the game's size.
    stored_before_ = std::min(stored_before, game_bytes);
}

void ProgressSink::send() {
    ProgressEvent ev;
    ev.done = done_.load(std::memory_order_relaxed);
    ev.total = total_.load(std::memory_order_relaxed);
    if (game_bytes_ > 0 && ev.total > 0) {
        // A resumed file reports its stored parts only when its turn comes;
        // until then the floor holds what was already on disk.
        const std::uint64_t complete = complete_.load(std::memory_order_relaxed);
        // min(total, complete + done) without overflow: total 10, complete 6, done 5 gives 10;
        // done 1 gives 7, which a stored_before of 8 then lifts to 8.
        const std::uint64_t counted = ev.done > ev.total - complete ? ev.total : complete + ev.done;
        ev.done = std::max(stored_before_, counted);
    }
    {
        std::lock_guard lock(samples_mu_);
        const auto now = clock_();
        samples_.emplace_back(now, ev.done);
        // At least two samples stay; older ones go once past the 3 s window. Oldest sample 2 s
        // back and 1,000,000 bytes fewer gives 500,000 bytes per second; a window under 0.5 s
        // reports 0.
        while (samples_.size() > 2 && now - samples_.front().first > kSpeedWindow)
            samples_.pop_front();
        const double window = seconds(now - samples_.front().first);
        const std::uint64_t oldest = samples_.front().second;
        ev.bps = window > 0.5 ? speed(ev.done > oldest ? ev.done - oldest : 0, window) : 0;
    }
    std::lock_guard phase_lock(phase_mu_);
    std::lock_guard file_lock(file_mu_);
    ev.phase = phase_;
    ev.file = file_;
    ev.checked = checked_.load(std::memory_order_relaxed);
    ev.check_total = check_total_.load(std::memory_order_relaxed);
    ev.check_bytes = check_bytes_.load(std::memory_order_relaxed);
    ev.check_bytes_total = check_bytes_total_.load(std::memory_order_relaxed);
    // Whole seconds, integer division: 5,000,000 bytes left at 500,000 per second gives 10; with
    // no speed the ETA stays null.
    if (ev.bps > 0) ev.eta_secs = (ev.total > ev.done ? ev.total - ev.done : 0) / ev.bps;
    emit_event(app_, event_, json::to_value(ev));
}

ProgressFn forward_download_progress(ProgressSink& sink) {
    return [&sink](const DownloadEvent& event) { sink.on_event(event); };
}

CheckProgressFn forward_verify_progress(ProgressSink& sink, std::uint64_t check_bytes_total) {
    return [&sink, check_bytes_total](std::uint64_t checked, std::uint64_t check_total, std::uint64_t hashed,
                                      std::uint64_t check_bytes) {
        // The hashed count is passed through as Checked's third member.
        sink.on_event(dl::Checked{checked, check_total, hashed, check_bytes, check_bytes_total});
    };
}

} // namespace bm::commands

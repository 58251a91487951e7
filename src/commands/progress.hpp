#pragma once
// Progress of the long game-folder jobs as throttled events: one sink per
// job turns the download and check engine's messages into "dl-progress" or
// "progress" events, at most one unforced event per 200 ms however many
// engine threads report, with the download speed over a sliding window.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/json.hpp"
#include "files/download_event.hpp"
#include "files/verify.hpp"
#include "shell/shell.hpp"

namespace bm::commands {

// The payload of "dl-progress" and "progress".
struct ProgressEvent {
    std::string phase;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::optional<std::string> file;
    std::uint64_t checked = 0;
    std::uint64_t check_total = 0;
    std::uint64_t check_bytes = 0;
    std::uint64_t check_bytes_total = 0;
    std::uint64_t bps = 0;
    std::optional<std::uint64_t> eta_secs;
};

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

inline constexpr std::chrono::milliseconds kProgressInterval{200};
inline constexpr std::chrono::seconds kSpeedWindow{3};

class ProgressSink {
  public:
    // `event` is "dl-progress" (start_download) or "progress" (check and
    // sync). Creating a sink sends nothing; its first unforced send goes out
    // at once.
    ProgressSink(shell::AppHandle app, std::string event, MonotonicClock clock = std::chrono::steady_clock::now);
    ProgressSink(const ProgressSink&) = delete;
    ProgressSink& operator=(const ProgressSink&) = delete;

    // Applies one engine message, then makes a throttled send. Any thread.
    void on_event(const DownloadEvent& event);
    // Sends the current state, unless not forced and the last event went out
    // less than 200 ms ago (then the update is dropped, not queued).
    void emit_throttled(bool forced);
    // The finishing call of a successful job: phase "done", forced send.
    void finish();
    // An installation counts the whole game: from the check's end, `done` and
    // `total` are bytes of the game's `game_bytes`, `done` starting from the
    // files already complete and never below `stored_before` (what was on
    // disk, stored parts included, when the job began). Call before the job.
    void count_whole_game(std::uint64_t game_bytes, std::uint64_t stored_before);

  private:
    void send();

    shell::AppHandle app_;
    const std::string event_;
    MonotonicClock clock_;

    std::atomic<std::uint64_t> done_{0};
    std::atomic<std::uint64_t> total_{0};
    // Whole-game counting (count_whole_game): the game's bytes (0: off), the
    // complete files' bytes once the check ended, and the floor.
    std::uint64_t game_bytes_ = 0;
    std::uint64_t stored_before_ = 0;
    std::atomic<std::uint64_t> complete_{0};
    std::atomic<std::uint64_t> checked_{0};
    std::atomic<std::uint64_t> check_total_{0};
    std::atomic<std::uint64_t> check_bytes_{0};
    std::atomic<std::uint64_t> check_bytes_total_{0};

    // Lock order where more than one is held: phase, then file.
    std::mutex phase_mu_;
    std::string phase_ = "verify";
    std::mutex file_mu_;
    std::optional<std::string> file_;
    std::mutex samples_mu_;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> samples_;
    std::mutex last_sent_mu_;
    std::chrono::steady_clock::time_point last_sent_;
};

// The engine callback of start_download and sync_game; `sink` must outlive
// the engine's run.
ProgressFn forward_download_progress(ProgressSink& sink);
// The file check's callback of check_game: the four counts of the check plus
// `check_bytes_total`, the job's sum of the manifest's file sizes.
CheckProgressFn forward_verify_progress(ProgressSink& sink, std::uint64_t check_bytes_total);

} // namespace bm::commands

template <> struct bm::json::Record<bm::commands::ProgressEvent> {
    using R = commands::ProgressEvent;
    static constexpr std::string_view name = "ProgressEvent";
    static constexpr auto fields = std::tuple{
        required("phase", &R::phase),
        required("done", &R::done),
        required("total", &R::total),
        optional("file", &R::file),
        required("checked", &R::checked),
        required("check_total", &R::check_total),
        required("check_bytes", &R::check_bytes),
        required("check_bytes_total", &R::check_bytes_total),
        required("bps", &R::bps),
        optional("eta_secs", &R::eta_secs),
    };
};

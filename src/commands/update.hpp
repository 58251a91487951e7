#pragma once
// Self-update commands' shared pieces: the endpoint lookup and the paced
// "update-progress" events, apart so tests can drive them on their own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app_state.hpp"
#include "base/json.hpp"
#include "commands/progress.hpp"
#include "update/updater.hpp"

namespace bm::commands {

// Asks the endpoints in order: the first offer or no-update answer decides;
// a failing endpoint is logged ("update check via {host} failed (trying
// next): {text}") and the next one asked. None when all failed or the list
// is empty. The lookup has no time limit of its own: each endpoint is asked
// within the settings' `check_timeout`, so one that hangs never keeps the
// next from being asked.
std::optional<update::OfferedUpdate> find_update(const update::UpdaterSettings& settings,
                                                 const std::vector<std::string>& endpoints);

// The settings of this launcher: its version and updater key, and the
// state's time limits where they are set.
update::UpdaterSettings launcher_update_settings(const app::AppState& state);

// Turns received package pieces into "update-progress" payloads, at most one
// per 200 ms; the first piece always gives one.
class UpdateProgressPacer {
  public:
    explicit UpdateProgressPacer(MonotonicClock clock = std::chrono::steady_clock::now);
    // Counts the piece; the payload to send, or none within 200 ms of the last.
    std::optional<json::OValue> on_chunk(std::size_t length, std::optional<std::uint64_t> total);

  private:
    MonotonicClock clock_;
    std::atomic<std::uint64_t> received_{0};
    std::mutex last_mu_;
    std::chrono::steady_clock::time_point last_;
};

} // namespace bm::commands

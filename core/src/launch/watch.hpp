#pragma once
// After a launch: waits for the game's patch component to report through the
// two named events, restarts the game after a failed patch (at most twice),
// and explains an early exit to the page, the log and the launcher context.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "launch/launch.hpp"

namespace bm {

enum class PatchSignal { Ready, Failed, TimedOut, Exited };

// Sends one event with its JSON payload to every window; failures are the
// sink's own business.
using EventSink = std::function<void(std::string_view event, const nlohmann::json& payload)>;
// Starts the game again with the same server, token and game folder.
using Relauncher = std::function<Result<LaunchedGame>()>;

struct WatchTimings {
    std::chrono::milliseconds poll{250};
    std::chrono::milliseconds patch_timeout{180'000};
    std::chrono::milliseconds log_retry{250};
    int log_attempts = 8;
    std::chrono::milliseconds restart_pause{5'000};
};

PatchSignal wait_patch_signal(const PatchEvents& events, platform::Process& process, std::chrono::milliseconds timeout,
                              std::chrono::milliseconds poll = std::chrono::milliseconds(250));

// The name of a Windows exit code the game is known to end with, else none.
std::optional<std::string_view> exit_code_name(std::uint32_t code);

// The "game_exit" record: members in sorted key order.
nlohmann::json game_exit_json(std::uint64_t alive_ms, std::uint64_t at, std::optional<std::uint32_t> code,
                              const std::vector<std::string>& missing);

void watch_game_patch(const EventSink& sink, const Relauncher& relaunch, const std::filesystem::path& game_dir,
                      LaunchedGame game, const WatchTimings& timings = {});

// The body of the watcher's own thread: restarts go through
// launch_game_process with the same server, token and game folder.
void launch_watch_task(const EventSink& sink, const std::string& server_base_url, const std::string& token,
                       const std::filesystem::path& game_dir, LaunchedGame game, WatchTimings timings = {});

} // namespace bm

#pragma once
// The start-up hook: everything the launcher prepares once the event loop
// runs and before the page gets an answer: data folder, logging, the token
// store and its migration, the endpoint choice, the update endpoints, the
// API client, the application state with the game folder, and the
// background fingerprint collection.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state.hpp"
#include "base/error.hpp"
#include "server/endpoints.hpp"
#include "server/tokenstore.hpp"
#include "services/background.hpp"
#include "services/config.hpp"

namespace bm::app {

struct StartupOptions {
    // The shell's data-folder resolution.
    std::function<Result<std::filesystem::path>()> data_dir;
    // The updater key of the embedded configuration, when it is a non-empty
    // text; without one no signed list is read, fetched or refreshed.
    std::optional<std::string> updater_key;
    // Hands the finished state to the shell, from where commands read it.
    std::function<void(std::shared_ptr<AppState>)> register_state;

    // Seams with the real thing as default.
    std::function<std::shared_ptr<TokenStore>()> open_token_store = bm::open_token_store;
    ProbeFn probe = probe_server;
    std::chrono::milliseconds pick_budget = kPickBudget;
    std::function<Status(std::string_view what, std::function<void()> body)> start_thread = start_background;
    // The device fingerprint; none: the device's own collection and reports.
    std::shared_ptr<FingerprintServices> fingerprint;
    // The executable whose process counts as the game running.
    std::string game_exe{GAME_EXE_NAME};
};

// Runs the start-up sequence once. Fails only when the data folder cannot be
// resolved or the endpoint refresh cannot be started; the shell then stops
// the program with "Failed to setup app: {}" and a non-zero exit code. The
// fingerprint is never a reason to stop: without its thread the launcher
// goes on without a fingerprint.
Result<std::shared_ptr<AppState>> setup(const LauncherConfig& config, const StartupOptions& options);

// `url_host` of each URL, in order.
std::vector<std::string> collect_url_hosts(const std::vector<std::string>& urls);

} // namespace bm::app

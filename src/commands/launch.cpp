// Launch commands: starting the game and asking whether it runs.
#include <memory>
#include <stdexcept>
#include <string>

#include "commands/events.hpp"
#include "commands/handlers.hpp"
#include "commands/runtime.hpp"
#include "fingerprint/services.hpp"
#include "folders/targets.hpp"
#include "launch/launch.hpp"
#include "launch/watch.hpp"
#include "services/background.hpp"
#include "services/config.hpp"
#include "services/log.hpp"

namespace bm::commands {

namespace {

// The watcher's events go to every window through the application handle.
EventSink window_events(shell::AppHandle app) {
    return [app = std::move(app)](std::string_view event, const nlohmann::json& payload) {
        emit_event(app, event, json::to_ordered(payload));
    };
}

// Starts the game; once it runs, the device recheck and the watcher of the
// patch handshake go on by themselves, so the page has its answer before
// the watcher reports anything.
Result<void> launch_job(const shell::AppHandle& app, const std::string& base, const std::string& token,
                        const std::filesystem::path& dir, FingerprintServices& fingerprint) {
    auto game = launch_game_process(base, token, dir);
    if (!game) return fail(std::move(game.error()));
    // The device is compared with its last accepted report on a thread of its own.
    fingerprint.spawn_fingerprint_recheck(base, token);
    auto launched = std::make_shared<LaunchedGame>(std::move(*game));
    auto watching = start_background("game watcher", [sink = window_events(app), base, token, dir, launched] {
        launch_watch_task(sink, base, token, dir, std::move(*launched));
    });
    // The game already runs; the page learns that its watcher is missing as
    // a failed job.
    if (!watching) throw std::runtime_error(watching.error().display());
    return {};
}

} // namespace

Reply launch_game(Call& call, const AppStateRef& state) {
    auto& app = *state;
    auto store = app.token_store;
    // The token comes first: without one the game folder is not looked at.
    auto token = run_job([store] { return store->get(); });
    if (!token) return std::unexpected(token.error());
    if (!*token) return std::unexpected(std::string("NOT_LOGGED_IN"));
    const std::string base(server_base(app.config));
    auto dir = app::managed_game_dir(app);
    if (!dir) return std::unexpected(dir.error());
    auto launched =
        run_core_job([handle = call.app, base, token = std::move(**token), dir = std::move(*dir),
                      fingerprint = app.fingerprint] { return launch_job(handle, base, token, dir, *fingerprint); });
    if (!launched) {
        // The page shows the player a sentence of its own; the cause is kept here.
        app_log("launch failed: " + launched.error());
        return std::unexpected(launched.error());
    }
    return json::OValue();
}

// A question the page asks before polling: any fault answers "not running".
Reply game_is_running(Call& call) {
    // Asked before the start-up finished too: then of the game's own executable.
    auto state = call.state();
    std::string exe = state ? (*state)->game_exe : std::string(GAME_EXE_NAME);
    auto running = run_job([exe = std::move(exe)] { return is_game_running(exe); });
    return json::OValue(running && *running);
}

} // namespace bm::commands

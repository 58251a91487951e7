// Uninstall commands: previewing and deleting a launcher-made installation.
#include "commands/handlers.hpp"

#include "commands/records.hpp"
#include "commands/runtime.hpp"
#include "folders/uninstall.hpp"
#include "services/log.hpp"
#include "services/settings.hpp"

namespace bm::commands {

namespace {

namespace fs = std::filesystem;

// The game folder, else the interrupted installation's.
app::FolderResult uninstall_folder(const app::AppState& state) {
    // Both fields are read while game_mutex is held, so the choice is made from a single view of
    // them.
    std::lock_guard lock(state.game_mutex);
    if (state.game.dir) return GameFolder(*state.game.dir);
    // When no game folder is set but an installation was interrupted, that folder is offered for
    // removal instead.
    if (state.game.installing) return GameFolder(*state.game.installing);
    return std::unexpected(std::string(app::kNoGameDir));
}

} // namespace

Reply uninstall_info(Call&, const AppStateRef& state) {
    auto dir = uninstall_folder(*state);
    if (!dir) return std::unexpected(dir.error());
    // The size is measured on a blocking worker; a job that throws gives the panic text.
    auto bytes = run_job([dir = *dir] { return uninstall_size(dir); });
    if (!bytes) return std::unexpected(bytes.error());
    return json::to_value(UninstallInfo{app::display_path(dir->path()), *bytes});
}

Reply uninstall_game(Call&, const AppStateRef& state) {
    app::AppState& s = *state;
    // The busy guard is held until the handler returns, so removal, settings reset and refresh all
    // run under it; a refusal returns before any folder is read.
    auto busy = app::acquire_busy(s);
    if (!busy) return std::unexpected(busy.error());
    auto dir = uninstall_folder(s);
    if (!dir) return std::unexpected(dir.error());
    // Both a job that throws and a library failure come back as the page's error text.
    auto removed = run_core_job([dir = *dir, exe = s.game_exe] { return uninstall_game_dir(dir, false, exe); });
    if (!removed) return std::unexpected(removed.error());
    app_log(fmt::format("uninstalled {}", app::display_path(dir->path())));
    // The removed folder was the player's choice; every saved choice goes.
    if (auto saved = save_settings(Settings{}, s.settings_path); !saved)
        return std::unexpected(saved.error().display());
    // Refreshed after the settings are reset, so the returned snapshot no longer shows the removed
    // folder.
    app::refresh_game_dir_state(s);
    return json::to_value(app::game_dir_snapshot(s));
}

} // namespace bm::commands

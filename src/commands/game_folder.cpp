// Game-folder commands: where the game is, choosing it, showing it.
#include "commands/handlers.hpp"

#include "commands/picker.hpp"
#include "folders/discovery.hpp"
#include "folders/targets.hpp"
#include "platform/file.hpp"

namespace bm::commands {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotGameDir = "NOT_GAME_DIR";
constexpr auto kPickGameTitle = "选择 Calderine 游戏所在的文件夹";
constexpr auto kPickInstallTitle = "选择安装位置（会自动建 Games\\Calderine-CN 文件夹）";

Reply snapshot(const app::AppState& state) { return json::to_value(app::game_dir_snapshot(state)); }

// The game folder near `picked`, adopted: the game folder itself when
// managed, else a copy offer.
Reply adopt_found(app::AppState& state, const fs::path& picked) {
    const std::optional<fs::path> found = locate_game_dir(picked);
    if (!found) return std::unexpected(std::string(kNotGameDir));
    if (auto adopted = app::check_game_dir_choice(state, *found); !adopted) return std::unexpected(adopted.error());
    return snapshot(state);
}

} // namespace

Reply game_dir_info(Call& call, const AppStateRef& state) {
    auto rescan = call.arg<bool>("rescan");
    if (!rescan) return std::unexpected(rescan.error());
    if (*rescan) app::refresh_game_dir_state(*state);
    return snapshot(*state);
}

Reply use_game_dir(Call& call, const AppStateRef& state) {
    auto path = call.arg<std::string>("path");
    if (!path) return std::unexpected(path.error());
    auto checked = GameFolder::from_page(*path);
    if (!checked) return std::unexpected(error_to_ui_string(CoreError::from_clone(checked.error())));
    return adopt_found(*state, checked->path());
}

Reply pick_game_dir(Call& call, const AppStateRef& state) {
    auto picked = pick_folder_job(call, kPickGameTitle);
    if (!picked) return std::unexpected(picked.error());
    if (!*picked) return json::OValue();
    return adopt_found(*state, **picked);
}

Reply pick_install_parent(Call& call, const AppStateRef& state) {
    auto picked = pick_folder_job(call, kPickInstallTitle);
    if (!picked) return std::unexpected(picked.error());
    if (!*picked) return json::OValue();
    const fs::path target = install_dir_for(**picked);
    if (is_managed_game_dir(target)) {
        if (auto set = app::set_game_dir(*state, target); !set) return std::unexpected(set.error());
        return snapshot(*state);
    }
    {
        app::AppState& s = *state;
        std::lock_guard lock(s.game_mutex);
        s.game.install_to = target;
        // Compared as paths, part by part, without asking the disk.
        if (s.game.installing && *s.game.installing != target) s.game.installing.reset();
        s.game.copy_to = target;
    }
    return snapshot(*state);
}

Reply open_game_dir(Call& call, const AppStateRef& state) {
    std::optional<fs::path> dir;
    {
        std::lock_guard lock(state->game_mutex);
        dir = state->game.dir ? state->game.dir : state->game.installing;
    }
    if (!dir) return std::unexpected(std::string(app::kNoGameDir));
    // A folder removed since: the system's own words for it.
    if (auto attrs = platform::file_attrs(*dir); !attrs) return std::unexpected(attrs.error().text);
    // The system's words; one that no program could open it is marked so the
    // page can say what to do.
    if (auto opened = call.app.open_path(*dir); !opened) return std::unexpected(opened.error().text);
    return json::OValue();
}

} // namespace bm::commands

/*
 * Implements the shared state's locked accessors and the services that keep the game-folder state
 * in step with settings.json and the disk. Each small holder (the refused token, the run's own
 * secrets, the unmovable extras, the announced release, the busy flag) guards its fields with its
 * own mutex. refresh_game_dir_state works out a whole new GameDirState without holding a lock and
 * swaps it in under game_mutex at the end. Setters save settings.json before they change memory,
 * and they set the game-release header from the chosen folder's verify cache. Getters copy under
 * the lock, so callers never keep game_mutex held.
 */
#include "app_state.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "files/verify.hpp"
#include "folders/discovery.hpp"
#include "folders/install.hpp"
#include "folders/move.hpp"
#include "platform/env.hpp"
#include "server/api.hpp"
#include "services/settings.hpp"

namespace bm::app {

std::optional<std::string> game_dir_source_name(GameDirSource s) {
    switch (s) {
    case GameDirSource::Saved: return "saved";
    case GameDirSource::Config: return "config";
    case GameDirSource::Detected: return "detected";
    // None leaves the switch and reaches the final nullopt, as would any value outside the
    // enumerators; the JSON field is then omitted.
    case GameDirSource::None: break;
    }
    return std::nullopt;
}

std::string display_path(const std::filesystem::path& p) { return replace_invalid_utf8(p.native()); }

std::optional<std::string> AppState::service_auth_denied() const {
    std::lock_guard lock(auth_denied_mutex_);
    return auth_denied_;
}

// Passing nullopt clears the refusal.
void AppState::set_service_auth_denied(std::optional<std::string> token) {
    std::lock_guard lock(auth_denied_mutex_);
    auth_denied_ = std::move(token);
}

// Replaces the whole record, even when `dir` is another folder, and keeps only the paths, not the
// errors; an empty `not_moved` clears the set, so every extra of `dir` counts again.
void UnmovableExtras::remember(const std::filesystem::path& dir,
                               const std::vector<std::pair<std::string, std::string>>& not_moved) {
    std::lock_guard lock(mutex_);
    dir_ = dir;
    paths_.clear();
    for (const auto& [path, error] : not_moved)
        paths_.insert(path);
}

std::uint64_t UnmovableExtras::count_movable(const std::filesystem::path& dir,
                                             const std::vector<std::string>& extras) const {
    std::lock_guard lock(mutex_);
    // A different folder, or none remembered yet, counts every extra. Example: with A remembered
    // as {x}, count_movable(A, {x, y}) is 1 and count_movable(B, {x, y}) is 2.
    if (dir_ != dir) return extras.size();
    return static_cast<std::uint64_t>(
        std::count_if(extras.begin(), extras.end(), [this](const std::string& p) { return !paths_.contains(p); }));
}

bool AnnouncedRelease::announce(const std::string& release) {
    std::lock_guard lock(mutex_);
    // The first call always succeeds because `last_` starts empty, and only the latest release is
    // kept, so A, B, A announces three times.
    if (last_ == release) return false;
    last_ = release;
    return true;
}

std::vector<std::string> AppState::own_secrets() const {
    std::lock_guard lock(own_secrets_mutex_);
    return own_secrets_;
}

void AppState::remember_own_secret(std::string value) {
    // Empty values are never stored; a repeated value is kept once, in order of first arrival.
    if (value.empty()) return;
    std::lock_guard lock(own_secrets_mutex_);
    if (std::find(own_secrets_.begin(), own_secrets_.end(), value) == own_secrets_.end())
        own_secrets_.push_back(std::move(value));
}

BusyGuard::~BusyGuard() {
    // A moved-from guard has a null state, so only the last owner clears the flag.
    if (state_ == nullptr) return;
    std::lock_guard lock(state_->busy_mutex_);
    state_->busy_ = false;
}

std::expected<BusyGuard, std::string> acquire_busy(AppState& state) {
    // The test and the set share one lock, so of two concurrent callers only one sees the flag
    // clear.
    std::lock_guard lock(state.busy_mutex_);
    if (state.busy_) return std::unexpected(std::string(kBusy));
    state.busy_ = true;
    return BusyGuard(state);
}

std::optional<std::filesystem::path> current_game_dir(const AppState& state) {
    std::lock_guard lock(state.game_mutex);
    return state.game.dir;
}

GameDirInfo game_dir_snapshot(const AppState& state) {
    GameDirState copy;
    {
        std::lock_guard lock(state.game_mutex);
        copy = state.game;
    }
    auto text = [](const std::optional<std::filesystem::path>& p) -> std::optional<std::string> {
        if (!p) return std::nullopt;
        return display_path(*p);
    };
    GameDirInfo info;
    info.dir = text(copy.dir);
    info.source = game_dir_source_name(copy.source);
    for (const auto& c : copy.candidates)
        info.candidates.push_back(display_path(c));
    info.copy_from = text(copy.copy_from);
    info.copy_to = text(copy.copy_to);
    info.installing = text(copy.installing);
    info.install_to = text(copy.install_to);
    return info;
}

namespace {

namespace fs = std::filesystem;

std::optional<std::string> release_of(const fs::path& game_dir) { return load_verify_cache(game_dir).release; }

void set_release_header(const std::optional<std::string>& release) {
    // No release clears the header.
    set_game_release(release ? std::optional<std::string_view>(*release) : std::nullopt);
}

// A folder settings.json or launcher.json names, decided once here so that
// every command acts on it (GameFolder::resolve); none when it names no
// folder the system can reach.
std::optional<fs::path> decided(const std::optional<fs::path>& named) {
    // An absent or empty path passes through unchanged, which is why the managed folder's empty
    // case is dropped separately further down.
    if (!named || named->empty()) return named;
    auto folder = GameFolder::resolve(*named);
    // A path that resolve rejects is treated as though nothing were named.
    if (!folder) return std::nullopt;
    return folder->path();
}

} // namespace

void refresh_game_dir_state(AppState& state) {
    // Settings, drive roots and every decision are worked out before game_mutex is taken; the lock
    // is held only for the final swap.
    const Settings settings = load_settings(state.settings_path);
    const auto roots = existing_drive_roots();
    std::optional<fs::path> managed_dir = decided(state.config.managed_dir);
    if (managed_dir && managed_dir->empty()) managed_dir.reset();

    GameDirState next;
    const auto resolution = resolve_game_dir(decided(settings.game_dir), managed_dir,
                                             decided(state.config.game_dir).value_or(fs::path()), roots);
    if (const auto* found = std::get_if<GameDirFound>(&resolution)) {
        next.dir = found->dir;
        // Any found folder is tagged Saved, whichever input supplied it; the copy offer and
        // nothing outcomes leave the source as None.
        next.source = GameDirSource::Saved;
    } else if (const auto* copy = std::get_if<GameDirCopySource>(&resolution)) {
        next.candidates = copy->candidates;
        next.copy_from = copy->copy_from;
        next.copy_to = copy->copy_to;
    } else {
        next.candidates = std::get<GameDirNothing>(resolution).candidates;
    }

    bool resumable = false;
    // An install folder in settings whose target check answers Resumable is offered as both
    // `installing` and `install_to`; a failed check or any other verdict falls through to the
    // default target.
    if (const auto install_dir = decided(settings.install_dir)) {
        const GameFolder unfinished(*install_dir);
        const auto verdict = check_install_target(unfinished);
        if (verdict && *verdict == TargetState::Resumable) {
            next.installing = unfinished.path();
            next.install_to = unfinished.path();
            resumable = true;
        }
    }
    if (!resumable) {
        // An unset or empty HOME passes none to default_install_dir.
        const auto home = platform::env("HOME");
        next.install_to =
            default_install_dir(roots, home && !home->empty() ? std::optional<fs::path>(*home) : std::nullopt);
    }

    // The header is set before the new state is published; without a game folder it is cleared.
    set_release_header(next.dir ? release_of(*next.dir) : std::nullopt);

    std::lock_guard lock(state.game_mutex);
    state.game = std::move(next);
}

TextResult set_game_dir(AppState& state, const fs::path& folder) {
    auto saved = update_settings(state.settings_path, [&](Settings& settings) {
        settings.game_dir = folder;
        // Clearing install_dir stops a later refresh from offering an unfinished installation.
        settings.install_dir.reset();
    });
    // A failed save returns before memory is touched, so the state never names a folder
    // settings.json lacks.
    if (!saved) return std::unexpected(saved.error().display());

    std::lock_guard lock(state.game_mutex);
    // Only the folder fields are reset; `candidates` keep their last value.
    set_release_header(release_of(folder));
    state.game.dir = folder;
    state.game.source = GameDirSource::Saved;
    state.game.copy_from.reset();
    state.game.copy_to.reset();
    state.game.installing.reset();
    state.game.install_to.reset();
    return {};
}

fs::path pending_move_path(const AppState& state) {
    return state.settings_path.parent_path() / std::string(kPendingMoveFile);
}

void finish_pending_move(AppState& state) {
    Result<std::optional<fs::path>> saved;
    // The saved folder goes through the same resolution as in refresh; a settings file that cannot
    // be read passes its error on, so settle_pending_move can defer.
    if (auto settings = read_settings(state.settings_path))
        saved = decided(settings->game_dir);
    else
        saved = fail(std::move(settings.error()));
    (void)settle_pending_move(pending_move_path(state), saved, [&](const fs::path& dir) -> Status {
        // Settling saves the moved folder through set_game_dir, turning its text error into an I/O
        // error; the overall result is ignored.
        if (auto set = set_game_dir(state, dir); !set) return fail(CoreError::io(set.error()));
        return {};
    });
}

TextResult check_game_dir_choice(AppState& state, const fs::path& folder) {
    // A managed folder is saved at once; any other folder only becomes a copy offer in memory,
    // with nothing written.
    if (is_managed_game_dir(folder)) return set_game_dir(state, folder);
    const auto target = default_copy_target(folder, existing_drive_roots());
    std::lock_guard lock(state.game_mutex);
    state.game.copy_from = folder;
    state.game.copy_to = target;
    return {};
}

PathResult managed_game_dir(const AppState& state) {
    std::lock_guard lock(state.game_mutex);
    // The managed check runs again at each call, so a folder that stopped being managed after the
    // refresh gives NO_GAME_DIR.
    if (state.game.dir && is_managed_game_dir(*state.game.dir)) return *state.game.dir;
    return std::unexpected(std::string(kNoGameDir));
}

PathResult current_copy_source(const AppState& state) {
    std::lock_guard lock(state.game_mutex);
    if (state.game.copy_from) return *state.game.copy_from;
    return std::unexpected(std::string(kNoGameDir));
}

FolderResult current_install_target(const AppState& state) {
    std::lock_guard lock(state.game_mutex);
    // The interrupted installation wins over the suggested target.
    if (state.game.installing) return GameFolder(*state.game.installing);
    if (state.game.install_to) return GameFolder(*state.game.install_to);
    return std::unexpected(std::string(kNoGameDir));
}

} // namespace bm::app

#pragma once
// The one application state: built once by the start-up hook, shared by
// every command and background job for the rest of the process.

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "files/preferred_addresses.hpp"
#include "fingerprint/services.hpp"
#include "folders/discovery.hpp"
#include "folders/game_folder.hpp"
#include "server/api.hpp"
#include "server/tokenstore.hpp"
#include "services/config.hpp"

namespace bm::app {

// How `dir` was found. The launcher itself sets Saved or None; the page also
// understands Config and Detected.
enum class GameDirSource { None, Saved, Config, Detected };
// "saved", "config", "detected", or none.
std::optional<std::string> game_dir_source_name(GameDirSource s);

struct GameDirState {
    std::optional<std::filesystem::path> dir; // a managed installation
    GameDirSource source = GameDirSource::None;
    std::vector<std::filesystem::path> candidates;
    std::optional<std::filesystem::path> copy_from;
    std::optional<std::filesystem::path> copy_to;
    std::optional<std::filesystem::path> installing;
    std::optional<std::filesystem::path> install_to;
};

// The page's copy of GameDirState.
struct GameDirInfo {
    std::optional<std::string> dir;
    std::optional<std::string> source;
    std::vector<std::string> candidates;
    std::optional<std::string> copy_from;
    std::optional<std::string> copy_to;
    std::optional<std::string> installing;
    std::optional<std::string> install_to;
};

// A path as the page shows it: the native path (the page sends it back, so
// separators stay as they are), invalid UTF-8 replaced by U+FFFD.
std::string display_path(const std::filesystem::path& p);

// The extra files that the last synchronisation of a game folder could not
// move aside, and the listed removals it could not delete. The player was
// told which; counting them again would have every start run a sync that
// cannot move or delete them either, so the check leaves them out until the
// next sync of that folder tries again.
class UnmovableExtras {
  public:
    // The sync of `dir` left `not_moved` (path, error) where they were.
    void remember(const std::filesystem::path& dir, const std::vector<std::pair<std::string, std::string>>& not_moved);
    // How many of `extras`, the extra files or listed removals found in
    // `dir`, a sync would move or delete.
    std::uint64_t count_movable(const std::filesystem::path& dir, const std::vector<std::string>& extras) const;

  private:
    mutable std::mutex mutex_;
    std::filesystem::path dir_;
    std::set<std::string> paths_;
};

// The release named in the game poll's last "new release" line, so each is
// logged once.
class AnnouncedRelease {
  public:
    // True when `release` is not the one announced last, which it becomes.
    bool announce(const std::string& release);

  private:
    std::mutex mutex_;
    std::optional<std::string> last_;
};

// The self-update's time limits; a zero keeps that limit as built (tests
// shorten them).
struct UpdateTimeLimits {
    std::chrono::milliseconds check{0}, download{0}, idle{0};
};

struct AppState {
    LauncherConfig config; // `server` is the endpoint chosen at start-up
    std::vector<std::string> update_endpoints;
    UpdateTimeLimits update_limits;
    // The key update packages and endpoint lists are verified with; none:
    // nothing is installed.
    std::optional<std::string> updater_key;
    std::filesystem::path settings_path;
    std::shared_ptr<TokenStore> token_store;
    std::shared_ptr<std::atomic<bool>> copy_cancel = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> download_pause = std::make_shared<std::atomic<bool>>(false);
    bool stored_token_usable = false;
    std::atomic<bool> report_running{false};
    // The executable whose process counts as the game running (tests name a
    // fake game of their own).
    std::string game_exe{GAME_EXE_NAME};
    // The device fingerprint; nothing until the start-up (or a test) gives
    // the real one.
    std::shared_ptr<FingerprintServices> fingerprint = std::make_shared<NoFingerprint>();
    // The device report after a restored session starts once per run: set
    // once its thread started, under the mutex.
    std::mutex device_report_mutex;
    bool device_report_started = false;

    // What the commands remember for the rest of the run, each synchronised
    // inside: the address selection's last measurement, the extra files a
    // sync could not move, the release the game poll announced, and whether
    // an update installer is being started (two at once would replace each
    // other's files).
    mutable PreferIpCache prefer_ips;
    mutable UnmovableExtras unmovable_extras;
    AnnouncedRelease announced_release;
    std::atomic<bool> update_installing{false};

    // The game-folder state; read it through game_dir_snapshot or the
    // getters of the game-folder services, hold `game_mutex` only to copy or
    // replace it.
    mutable std::mutex game_mutex;
    GameDirState game;

    // The token for which the service-state request was refused ("AUTH").
    std::optional<std::string> service_auth_denied() const;
    void set_service_auth_denied(std::optional<std::string> token);

    // What this run handled that a problem report must never carry, though
    // no key word marks it where it may turn up: the login codes sent to be
    // redeemed and the session tokens the server gave for them (the token
    // store keeps only the current one).
    std::vector<std::string> own_secrets() const;
    void remember_own_secret(std::string value);

  private:
    friend class BusyGuard;
    friend std::expected<class BusyGuard, std::string> acquire_busy(AppState& state);
    mutable std::mutex auth_denied_mutex_;
    std::optional<std::string> auth_denied_;
    mutable std::mutex own_secrets_mutex_;
    std::vector<std::string> own_secrets_;
    std::mutex busy_mutex_;
    bool busy_ = false;
};

// Proof of holding the busy flag; releases it when dropped, on every way out.
class BusyGuard {
  public:
    BusyGuard(BusyGuard&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    BusyGuard& operator=(BusyGuard&&) = delete;
    BusyGuard(const BusyGuard&) = delete;
    ~BusyGuard();

  private:
    friend std::expected<BusyGuard, std::string> acquire_busy(AppState& state);
    explicit BusyGuard(AppState& s) : state_(&s) {}
    AppState* state_;
};

inline constexpr std::string_view kBusy = "BUSY";

// The guard, or "BUSY" when another long game-folder operation holds it.
std::expected<BusyGuard, std::string> acquire_busy(AppState& state);

GameDirInfo game_dir_snapshot(const AppState& state);
// A copy of `dir`, the game folder in use, taken under the lock.
std::optional<std::filesystem::path> current_game_dir(const AppState& state);

// ---- game-folder state services -----------------------------------------------
// They keep `game` in step with the disk and settings.json, and the
// x-game-release header with the game folder's verify cache.

inline constexpr std::string_view kNoGameDir = "NO_GAME_DIR";
using TextResult = std::expected<void, std::string>;
using PathResult = std::expected<std::filesystem::path, std::string>;
using FolderResult = std::expected<GameFolder, std::string>;

// Works out where the game is (saved folder, configured managed folder,
// discovery, a copy offer) and where an installation would go; never fails.
// Writes nothing to settings.json.
void refresh_game_dir_state(AppState& state);
// Makes `folder` the game folder: saved first (a failed save changes
// nothing and answers the error's display text), then the state.
TextResult set_game_dir(AppState& state, const std::filesystem::path& folder);
// The note of a move under way, beside settings.json.
std::filesystem::path pending_move_path(const AppState& state);
// At start-up, before refresh_game_dir_state: a move a kill or power cut
// interrupted is finished (the game folder saved at its new place) or left
// where it was (settle_pending_move); when that depends on settings.json
// and the file cannot be read this time, the next start decides.
void finish_pending_move(AppState& state);
// A folder the player pointed at that holds the game: the game folder when
// managed, else offered as a copy source with its default target.
TextResult check_game_dir_choice(AppState& state, const std::filesystem::path& folder);
// The game folder, when it still is a managed installation at this moment.
PathResult managed_game_dir(const AppState& state);
PathResult current_copy_source(const AppState& state);
// The interrupted installation's folder, else the suggested one.
FolderResult current_install_target(const AppState& state);

} // namespace bm::app

template <> struct bm::json::Record<bm::app::GameDirInfo> {
    static constexpr std::string_view name = "GameDirInfo";
    static constexpr auto fields = std::tuple{
        optional("dir", &app::GameDirInfo::dir),
        optional("source", &app::GameDirInfo::source),
        defaulted("candidates", &app::GameDirInfo::candidates),
        optional("copy_from", &app::GameDirInfo::copy_from),
        optional("copy_to", &app::GameDirInfo::copy_to),
        optional("installing", &app::GameDirInfo::installing),
        optional("install_to", &app::GameDirInfo::install_to),
    };
};

#pragma once
// The Windows folders the game and its prerequisites are looked up in.
//
// Windows notion              -> here
// the game's Windows          -> the Wine prefix of the game: $WINEPREFIX when
//                                the player set one, else `wine` in our data
//                                folder (never ~/.wine, which is the player's),
//                                made with `wineboot -i` on first need
// %SystemRoot% / %windir%     -> the variables when set, else that prefix's
//                                drive_c/windows
// <windows>\System32          -> System32, or Wine's lower-case system32
// %LOCALAPPDATA%              -> the variable when set, else the prefix's
//                                drive_c/users/<Wine's user name>/AppData/Local
//                                (only once that prefix exists: no Wine, no
//                                game data)
// read-only file attribute    -> the owner's write bit
// <windows>\System32\drivers\etc\hosts -> that file under %SystemRoot% when
//                                set, else /etc/hosts (what the resolver reads)

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>

#include "base/error.hpp"

namespace bm::platform {

// The Wine prefix the game runs in (only resolved): an error for a
// WINEPREFIX that is not an absolute path, or with no data folder.
Result<std::filesystem::path> wine_prefix();
// Whether wineboot has made `prefix`: its system folder and Wine's update
// stamp, which wineboot writes once it is done.
bool wine_prefix_made(const std::filesystem::path& prefix);

// A fresh prefix takes 10-30 s; one that takes this long hangs.
inline constexpr std::chrono::seconds kWinebootTimeout{180};

// The boots of Wine prefixes that one run makes. Callers wait for one boot
// at a time; a failure is remembered for a short while, so the start that
// follows a failed check does not wait again.
class WineBoots {
  public:
    WineBoots() = default;
    WineBoots(const WineBoots&) = delete;
    WineBoots& operator=(const WineBoots&) = delete;

    // Makes `prefix` with `wineboot -i` unless it is made already, and
    // returns it. Every error names Wine: not installed, a WINEPREFIX that
    // is a file, a folder that cannot be written, wineboot failing or taking
    // longer than `timeout`.
    Result<std::filesystem::path> prepare(const std::filesystem::path& prefix,
                                          std::chrono::seconds timeout = kWinebootTimeout);

  private:
    struct Failure {
        std::filesystem::path prefix;
        std::chrono::steady_clock::time_point at;
        CoreError error;
    };
    std::mutex mutex_;
    std::optional<Failure> last_failure_;
};

// What the game's Windows folders need before they are looked in: nothing
// when SystemRoot or windir name one, else the Wine prefix prepared by `boots`.
Status prepare_windows_dirs(WineBoots& boots);

std::filesystem::path windows_dir();
std::filesystem::path windows_system_dir();
std::optional<std::filesystem::path> local_app_data_dir();
std::filesystem::path hosts_file();

// Fails when the file's attributes cannot be read.
Result<bool> is_read_only(const std::filesystem::path& p);
// Clears the read-only attribute, keeping the others.
Status clear_read_only(const std::filesystem::path& p);

} // namespace bm::platform

namespace bm::platform {

// Renames like Windows' MoveFile: fails when something already exists at
// the target instead of replacing it.
Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

} // namespace bm::platform

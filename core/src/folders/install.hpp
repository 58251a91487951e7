#pragma once
// Installing the game from the download sources: where a new installation
// goes by default, what it needs there (the plan shown before it starts), the
// installation marker, and the job that fills the folder and marks it as a
// managed installation.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "files/download.hpp"
#include "folders/game_folder.hpp"
#include "folders/targets.hpp"
#include "server/manifest.hpp"

namespace bm {

// Where a new installation goes by default: the installation folder on the
// search root with the most free space, counting only roots where the player
// can create that folder and one root per filesystem (the home folder standing
// for its own). On a tie the home folder wins, else the later root. With no
// such root, the installation folder under the home folder (`/` without one).
std::filesystem::path default_install_dir(const std::vector<std::filesystem::path>& roots,
                                          const std::optional<std::filesystem::path>& home);

// What an installation would need here, shown before it starts.
struct InstallPlan {
    std::optional<std::uint64_t> free_bytes; // none when unknown
    std::filesystem::path target;
    std::optional<CloneError> problem;
    std::uint64_t total_bytes = 0; // all manifest files
    std::uint64_t need_bytes = 0;  // still to download, plus the margin
    TargetState state = TargetState::Fresh;
};

// Manifest bytes of the files that are not yet in the target at their
// manifest size (their content is not read), less the parts a paused
// download stored of them. Unsafe paths count as missing.
std::uint64_t remaining_install_bytes(const Manifest& manifest, const GameFolder& target);
// Fails only when the target is refused; a running game, a place nothing can
// be written to or too little space is the plan's problem.
Result<InstallPlan> plan_install(const Manifest& manifest, const GameFolder& target,
                                 std::optional<std::uint64_t> free_override, bool skip_running_check,
                                 std::string_view game_exe = GAME_EXE_NAME);

// The copying marker's installation form, as written (indented, members sorted).
std::string install_marker_json(std::uint64_t started_at);

struct InstallOutcome {
    ManagedInfo info; // the target's managed marker as written
    SyncReport report;
};

// Fills a fresh, interrupted or managed folder from the download sources and
// marks it as a managed installation. A pause (the downloader's cancel flag)
// or an incomplete download leaves the copying marker, so the next install
// into the same folder resumes. Runs on one blocking worker under the busy
// guard.
Result<InstallOutcome> install_game(const GameFolder& target, const Manifest& manifest, Downloader& d,
                                    const SyncOptions& options, std::optional<std::uint64_t> free_override,
                                    bool skip_running_check, const ProgressFn& progress,
                                    std::string_view game_exe = GAME_EXE_NAME);

} // namespace bm

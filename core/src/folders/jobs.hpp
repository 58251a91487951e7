#pragma once
// The jobs that change where the game lives: moving a managed installation
// (a rename when the filesystem allows, else a copy and a delete), and
// uninstalling one. Each runs on one blocking worker under the busy guard.

#include <atomic>
#include <filesystem>
#include <functional>

#include "base/error.hpp"
#include "files/download.hpp"
#include "folders/copy.hpp"

namespace bm {

enum class MoveOutcome { Renamed, Copied, CopiedOldLeft };
// "renamed", "copied", "copied_old_left": the command's answer.
std::string_view move_outcome_name(MoveOutcome o);

// Makes the new folder the one the launcher remembers (settings.json).
using MoveRecordFn = std::function<Status(const std::filesystem::path& new_dir)>;

// A copy is followed by the delete of the old folder only when that loses
// nothing: the player's set-aside paks and DLLs are carried over, and any
// other file the copy left out (crash dumps, logs, *.tmp) keeps the old
// folder (CopiedOldLeft), which then loses its managed marker so only one
// installation is the launcher's. `record` runs once the new folder is
// complete and before the old one is touched: a move cut short by a crash
// during the delete is then still found at its new place (and start-up
// finishes the delete, see resolve_game_dir). A failed record ends the move
// with its error, the old folder kept as it was. A retried move whose delete
// was cut short finishes it.
Result<MoveOutcome> move_game_dir(const std::filesystem::path& from, const std::filesystem::path& to,
                                  const CopyOptions& options, const CopyProgressFn& progress,
                                  const std::atomic<bool>& cancel, const MoveRecordFn& record = {});

struct InstallOutcome {
    ManagedInfo info; // the target's managed marker as written
    SyncReport report;
};

// Fills a fresh, interrupted or managed folder from the download sources and
// marks it as a managed installation. A pause (the downloader's cancel flag)
// or an incomplete download leaves the copying marker, so the next install
// into the same folder resumes.
Result<InstallOutcome> install_game(const std::filesystem::path& target, const Manifest& manifest, Downloader& d,
                                    const SyncOptions& options, std::optional<std::uint64_t> free_override,
                                    bool skip_running_check, const ProgressFn& progress,
                                    std::string_view game_exe = GAME_EXE_NAME);

// Deletes a folder the launcher made (the rules are checked again right
// before the delete) through delete_folder_crash_safe: links inside are
// deleted, never followed; a delete that fails leaves what remains under the
// folder's name with its markers, for the next uninstall; one cut short by a
// crash is finished by discovery.
Status uninstall_game_dir(const std::filesystem::path& folder, bool skip_running_check,
                          std::string_view game_exe = GAME_EXE_NAME);

} // namespace bm

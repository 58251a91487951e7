#pragma once
// The jobs that change where the game lives: moving a managed installation
// (a rename when the filesystem allows, else a copy and a delete), and
// uninstalling one. Each runs on one blocking worker under the busy guard.

#include <atomic>
#include <filesystem>

#include "base/error.hpp"
#include "files/download.hpp"
#include "folders/copy.hpp"

namespace bm {

enum class MoveOutcome { Renamed, Copied, CopiedOldLeft };
// "renamed", "copied", "copied_old_left": the command's answer.
std::string_view move_outcome_name(MoveOutcome o);

Result<MoveOutcome> move_game_dir(const std::filesystem::path& from, const std::filesystem::path& to,
                                  const CopyOptions& options, const CopyProgressFn& progress,
                                  const std::atomic<bool>& cancel);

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
                                    bool skip_running_check, const ProgressFn& progress);

// Deletes a folder the launcher made (the rules are checked again right
// before the delete). Links inside are deleted, never followed; the markers
// go last, so a delete that stops half way is still recognised and can be
// finished by the next uninstall.
Status uninstall_game_dir(const std::filesystem::path& folder, bool skip_running_check);

} // namespace bm

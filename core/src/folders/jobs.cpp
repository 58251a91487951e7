/*
 * Carries out the jobs that move, fill or delete a game folder. move_game_dir checks the target
 * and tries a plain rename for a fresh one. Otherwise it copies and deletes the source only while
 * check_uninstall still passes. install_game runs the install flow on a plain path, and
 * uninstall_game_dir checks and then deletes. Each delete goes through delete_install_folder,
 * which checks the folder again right before removing it.
 */
#include "folders/jobs.hpp"

#include <fmt/format.h>

#include "files/verify.hpp"
#include "platform/clock.hpp"
#include "platform/file.hpp"
#include "platform/fs.hpp"
#include "platform/tree.hpp"

namespace bm {

namespace fs = std::filesystem;

namespace {

// Deletes a folder that passed check_uninstall, checking it once more just
// before: the player may have had time to put the folder to other use.
Status delete_install_folder(const fs::path& folder) {
    // A refusal from this last check is returned as the error and nothing is removed; remove_tree
    // also receives both marker names.
    if (auto e = check_uninstall(folder, true)) return fail(CoreError::from_clone(std::move(*e)));
    return platform::remove_tree(long_path(folder), {std::string(MANAGED_MARKER), std::string(COPYING_MARKER)});
}

} // namespace

std::string_view move_outcome_name(MoveOutcome o) {
    switch (o) {
    case MoveOutcome::Renamed: return "renamed";
    case MoveOutcome::Copied: return "copied";
    case MoveOutcome::CopiedOldLeft: return "copied_old_left";
    }
    // Reached only for a value outside the three enumerators.
    return "copied";
}

Result<MoveOutcome> move_game_dir(const fs::path& from, const fs::path& to, const CopyOptions& options,
                                  const CopyProgressFn& progress, const std::atomic<bool>& cancel) {
    auto state = check_move_target(from, to);
    if (!state) return fail(CoreError::from_clone(std::move(state.error())));
    if (!options.skip_running_check && is_game_running())
        return fail(CoreError::from_clone(CloneError::game_running()));
    // The destination's parents are created first; a destination with no relative part, such as a
    // bare root, needs none.
    const fs::path dest = long_path(to);
    if (dest.has_relative_path() && !dest.parent_path().empty())
        if (auto r = platform::make_dirs(dest.parent_path()); !r) return fail(std::move(r.error()));
    if (*state == TargetState::Fresh) {
        // An empty folder already at the destination is removed so rename_over can take its place;
        // the result is ignored, and a failed rename falls through to the copy.
        if (auto info = platform::stat_nofollow(dest); info && info->kind == platform::EntryKind::Dir)
            (void)platform::remove_empty_dir(dest);
        if (platform::rename_over(long_path(from), dest)) return MoveOutcome::Renamed;
    }
    if (auto copied = copy_game(from, to, options, progress, cancel); !copied) return fail(std::move(copied.error()));
    // If the old folder no longer passes the uninstall rules after the copy, it is left and the
    // outcome says so; a failed delete is reported the same way rather than as an error.
    if (check_uninstall(from, true)) return MoveOutcome::CopiedOldLeft;
    return delete_install_folder(from) ? MoveOutcome::Copied : MoveOutcome::CopiedOldLeft;
}

Result<InstallOutcome> install_game(const fs::path& target, const Manifest& manifest, Downloader& d,
                                    const SyncOptions& options, std::optional<std::uint64_t> free_override,
                                    bool skip_running_check, const ProgressFn& progress) {
    auto plan = plan_install(manifest, target, free_override, skip_running_check);
    if (!plan) return fail(std::move(plan.error()));
    if (plan->problem) return fail(CoreError::from_clone(std::move(*plan->problem)));
    // The target folder and its parents are created before the copying marker can be written into
    // it.
    if (auto r = platform::make_dirs(long_path(target)); !r) return fail(std::move(r.error()));
    if (plan->state != TargetState::Managed)
        if (auto w =
                write_file_atomic(long_join(target, COPYING_MARKER), install_marker_json(platform::unix_seconds()));
            !w)
            return fail(std::move(w.error()));

    VerifyCache cache = load_verify_cache(target);
    auto report = sync_game_files(d, target, manifest, options, cache, progress);
    if (!report) return fail(std::move(report.error()));
    if (!report->failed.empty() || !report->still_bad.issues.empty())
        return fail(CoreError::network(fmt::format("{} files failed, {} still bad after download",
                                                   report->failed.size(), report->still_bad.issues.size())));

    ManagedInfo info;
    if (auto existing = read_managed_info(target)) {
        info = std::move(*existing);
    } else {
        info.completed_at = platform::unix_seconds();
        info.launcher_version = std::string(kManagedLauncherVersion);
        info.files = manifest.files.size();
        info.bytes = manifest_total_bytes(manifest);
    }
    // The marker says "complete": the files it vouches for reach the disk first.
    if (auto r = platform::sync_filesystem(long_path(target)); !r) return fail(std::move(r.error()));
    auto text = managed_info_to_json(info);
    if (!text) return fail(std::move(text.error()));
    if (auto w = write_file_atomic(long_join(target, MANAGED_MARKER), *text); !w) return fail(std::move(w.error()));
    (void)platform::remove_file(long_join(target, COPYING_MARKER));
    return InstallOutcome{std::move(info), std::move(*report)};
}

// Checks with the caller's skip_running_check first; delete_install_folder then checks again just
// before deleting.
Status uninstall_game_dir(const fs::path& folder, bool skip_running_check) {
    if (auto e = check_uninstall(folder, skip_running_check)) return fail(CoreError::from_clone(std::move(*e)));
    return delete_install_folder(folder);
}

} // namespace bm

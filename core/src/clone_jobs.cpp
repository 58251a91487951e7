/*
 * Moves a game folder to a new place or deletes it, behind the clone checks. move_game_dir renames
 * when the target is fresh and the rename succeeds, otherwise copies and then deletes the source
 * only if it still passes check_uninstall.
 */
#include "clone_jobs.hpp"

#include "platform/tree.hpp"

namespace bm {

namespace fs = std::filesystem;

namespace {

// Deletes a folder that passed check_uninstall, checking it once more just
// before: the player may have had time to put the folder to other use.
Status delete_install_folder(const fs::path& folder) {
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
    // Reached only for a value outside the enumerators.
    return "copied";
}

Result<MoveOutcome> move_game_dir(const fs::path& from, const fs::path& to, const CopyOptions& options,
                                  const CopyProgressFn& progress, const std::atomic<bool>& cancel) {
    auto state = check_move_target(from, to);
    if (!state) return fail(CoreError::from_clone(std::move(state.error())));
    if (!options.skip_running_check && is_game_running())
        return fail(CoreError::from_clone(CloneError::game_running()));
    const fs::path dest = long_path(to);
    if (dest.has_relative_path() && !dest.parent_path().empty())
        if (auto r = platform::make_dir_tree(dest.parent_path()); !r) return fail(std::move(r.error()));
    if (*state == TargetState::Fresh) {
        if (auto info = platform::stat_nofollow(dest); info && info->kind == platform::EntryKind::Dir)
            (void)platform::remove_empty_dir(dest);
        if (platform::rename_path(long_path(from), dest)) return MoveOutcome::Renamed;
    }
    if (auto copied = copy_game(from, to, options, progress, cancel); !copied) return fail(std::move(copied.error()));
    // The running check was already done above, so it is skipped here; a source that no longer
    // passes is left in place.
    if (check_uninstall(from, true)) return MoveOutcome::CopiedOldLeft;
    // A failed delete still reports the move as done, with the old folder left.
    return delete_install_folder(from) ? MoveOutcome::Copied : MoveOutcome::CopiedOldLeft;
}

Status uninstall_game_dir(const fs::path& folder, bool skip_running_check) {
    if (auto e = check_uninstall(folder, skip_running_check)) return fail(CoreError::from_clone(std::move(*e)));
    return delete_install_folder(folder);
}

} // namespace bm

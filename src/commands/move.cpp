// Move commands: previewing and moving the managed game folder.
#include "commands/handlers.hpp"

#include "commands/events.hpp"
#include "commands/picker.hpp"
#include "commands/records.hpp"
#include "commands/runtime.hpp"
#include "folders/copy.hpp"
#include "folders/move.hpp"
#include "services/log.hpp"

namespace bm::commands {

namespace {

namespace fs = std::filesystem;

// Title of the folder picker that pick_move_target opens.
constexpr auto kPickMoveTitle = "选择新的位置（会自动建 Games\\Calderine-CN 文件夹）";

// The outcome as the log names it; the page gets move_outcome_name.
std::string_view outcome_log_name(MoveOutcome outcome) {
    // Each enumerator is handled here; a value outside them falls through to the return below.
    switch (outcome) {
    case MoveOutcome::Renamed: return "Renamed";
    case MoveOutcome::Copied: return "Copied";
    case MoveOutcome::CopiedOldLeft: return "CopiedOldLeft";
    }
    return "Copied";
}

// Builds the page's preview. A refused target returns at once with only the problem set; on the
// same drive the record carries no byte counts; across drives plan_copy supplies the needed and
// free bytes and its problem text.
MovePlan plan_move(const GameFolder& from, const GameFolder& to, const std::string& game_exe) {
    MovePlan plan{.from = app::display_path(from.path()),
                  .to = app::display_path(to.path()),
                  .same_drive = same_drive(from.path(), to.path())};
    if (auto allowed = check_move_target(from, to); !allowed) {
        plan.problem = problem_text(allowed.error());
        return plan;
    }
    if (plan.same_drive) return plan;
    // Without a size plan the move is still offered; the move checks again.
    if (auto sized = plan_copy(from.path(), to, CopyOptions{.game_exe = game_exe})) {
        plan.need_bytes = sized->need_bytes;
        plan.free_bytes = sized->free_bytes;
        plan.problem = problem_text(sized->problem);
    }
    return plan;
}

} // namespace

Reply pick_move_target(Call& call, const AppStateRef& state) {
    // The managed game folder is required before the picker opens; the destination is
    // install_dir_for the picked folder, not the folder itself.
    auto from = app::managed_game_dir(*state);
    if (!from) return std::unexpected(from.error());
    auto picked = pick_folder_job(call, kPickMoveTitle);
    if (!picked) return std::unexpected(picked.error());
    if (!*picked) return json::OValue();
    // Planning gets copies of both folders and the executable name and runs through run_job.
    auto plan = run_job([from = GameFolder(*from), to = GameFolder(install_dir_for(**picked)), exe = state->game_exe] {
        return plan_move(from, to, exe);
    });
    if (!plan) return std::unexpected(plan.error());
    return json::to_value(*plan);
}

Reply move_game(Call& call, const AppStateRef& state) {
    auto given = call.arg<std::string>("to");
    if (!given) return std::unexpected(given.error());
    app::AppState& s = *state;
    auto checked = GameFolder::from_page(*given);
    // The argument is checked before the busy guard is taken, so bad input never holds the guard.
    if (!checked) return std::unexpected(error_to_ui_string(CoreError::from_clone(checked.error())));
    auto busy = app::acquire_busy(s);
    if (!busy) return std::unexpected(busy.error());
    auto managed = app::managed_game_dir(s);
    if (!managed) return std::unexpected(managed.error());
    const GameFolder from(*managed);
    const GameFolder& to = *checked;
    // Cleared so that an earlier cancel_copy does not stop this move; cancel_copy raises this same
    // flag.
    s.copy_cancel->store(false, std::memory_order_relaxed);
    // The new folder is made the game folder by the move itself, before the
    // old one is deleted, so a crash in between still finds the game.
    std::optional<std::string> set_failed;
    // set_failed is captured by reference; it is read only after run_core_job has returned the
    // job's result.
    auto moved = run_core_job([from, to, app = call.app, cancel = s.copy_cancel, state, &set_failed] {
        // Called by the move with the new folder; a failed set_game_dir keeps its text in
        // set_failed and stops the move as an io error.
        const MoveRecordFn record = [&](const fs::path& dir) -> Status {
            auto set = app::set_game_dir(*state, dir);
            if (set) return {};
            set_failed = set.error();
            return fail(CoreError::io(set.error()));
        };
        return move_game_dir(from, to, CopyOptions{.game_exe = state->game_exe}, emit_copy_progress(app), *cancel,
                             record, app::pending_move_path(*state));
    });
    // Checked first so the page gets set_game_dir's own text rather than the io error wrapped
    // around it.
    if (set_failed) return std::unexpected(*set_failed);
    if (!moved) return std::unexpected(moved.error());
    app_log(fmt::format("moved game {} -> {} ({})", app::display_path(from.path()), app::display_path(to.path()),
                        outcome_log_name(*moved)));
    return json::OValue(std::string(move_outcome_name(*moved)));
}

} // namespace bm::commands

// Copy commands: copying an existing game folder into one of the launcher's own.
#include "commands/handlers.hpp"

#include "commands/events.hpp"
#include "commands/picker.hpp"
#include "commands/records.hpp"
#include "commands/runtime.hpp"
#include "folders/copy.hpp"
#include "folders/targets.hpp"

namespace bm::commands {

namespace {

namespace fs = std::filesystem;

// Title of the folder picker that pick_copy_target opens.
constexpr auto kPickCopyTitle = "选择保存游戏副本的位置";

// Plans the copy on a worker and turns the engine's plan into the page's record: paths as
// display_path gives them, the bytes the scan counted, what is needed and free, resuming when the
// target is found Resumable, and the plan's problem as text; a planning error passes through
// unchanged.
Result<CopyPlan> plan_for_page(const fs::path& source, const GameFolder& target, const std::string& game_exe) {
    auto plan = plan_copy(source, target, CopyOptions{.game_exe = game_exe});
    if (!plan) return std::unexpected(std::move(plan.error()));
    return CopyPlan{
        .source = app::display_path(source),
        .target = app::display_path(target.path()),
        .total_bytes = plan->scan.total_bytes,
        .need_bytes = plan->need_bytes,
        .free_bytes = plan->free_bytes,
        .resuming = plan->state == TargetState::Resumable,
        .problem = problem_text(plan->problem),
    };
}

} // namespace

// A copy source is required before the picker opens, so no folder is asked for when there is
// nothing to copy. The remembered target is install_dir_for the picked folder, not the folder
// itself, and copy_plan falls back to it when called without a target.
Reply pick_copy_target(Call& call, const AppStateRef& state) {
    if (auto source = app::current_copy_source(*state); !source) return std::unexpected(source.error());
    auto picked = pick_folder_job(call, kPickCopyTitle);
    if (!picked) return std::unexpected(picked.error());
    // Picker dismissed: the answer is null and copy_to keeps its old value.
    if (!*picked) return json::OValue();
    const fs::path target = install_dir_for(**picked);
    {
        std::lock_guard lock(state->game_mutex);
        state->game.copy_to = target;
    }
    return json::OValue(app::display_path(target));
}

Reply copy_plan(Call& call, const AppStateRef& state) {
    auto given = call.arg<std::optional<std::string>>("target");
    if (!given) return std::unexpected(given.error());
    auto source = app::current_copy_source(*state);
    if (!source) return std::unexpected(source.error());
    std::optional<GameFolder> target;
    // A target sent by the page wins over the remembered one and is checked by
    // GameFolder::from_page first.
    if (*given) {
        auto checked = GameFolder::from_page(**given);
        if (!checked) return std::unexpected(error_to_ui_string(CoreError::from_clone(checked.error())));
        target = *checked;
    } else {
        std::lock_guard lock(state->game_mutex);
        if (state->game.copy_to) target = GameFolder(*state->game.copy_to);
    }
    // Neither sent by the page nor remembered by pick_copy_target.
    if (!target) return std::unexpected(std::string(app::kNoGameDir));
    // The job gets copies of source, target and executable name, so the worker never reads
    // AppState.
    auto plan = run_core_job(
        [source = *source, target = *target, exe = state->game_exe] { return plan_for_page(source, target, exe); });
    if (!plan) return std::unexpected(plan.error());
    return json::to_value(*plan);
}

Reply start_copy(Call& call, const AppStateRef& state) {
    auto given = call.arg<std::string>("target");
    if (!given) return std::unexpected(given.error());
    app::AppState& s = *state;
    auto checked = GameFolder::from_page(*given);
    if (!checked) return std::unexpected(error_to_ui_string(CoreError::from_clone(checked.error())));
    const GameFolder target = *checked;
    std::expected<ManagedInfo, std::string> copied;
    {
        // Held for the copy only: the page may act again while the copy is
        // made the game folder.
        auto busy = app::acquire_busy(s);
        if (!busy) return std::unexpected(busy.error());
        auto source = app::current_copy_source(s);
        if (!source) return std::unexpected(source.error());
        // Cleared before the job: a cancel_copy sent while nothing ran would otherwise stop this
        // copy at its first step.
        s.copy_cancel->store(false, std::memory_order_relaxed);
        copied = run_core_job([source = *source, target, app = call.app, cancel = s.copy_cancel, exe = s.game_exe] {
            return copy_game(source, target, CopyOptions{.game_exe = exe}, emit_copy_progress(app), *cancel);
        });
    }
    // A failed or cancelled copy leaves the game folder as it was.
    if (!copied) return std::unexpected(copied.error());
    if (auto set = app::set_game_dir(s, target.path()); !set) return std::unexpected(set.error());
    return json::OValue(app::display_path(target.path()));
}

// Only raises the flag, seen by a running copy or move at its next step.
Reply cancel_copy(Call&, const AppStateRef& state) {
    // Relaxed order suffices because the flag publishes no other data; it stays raised until
    // start_copy or move_game clears it.
    state->copy_cancel->store(true, std::memory_order_relaxed);
    return json::OValue();
}

} // namespace bm::commands

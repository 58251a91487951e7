// Install commands: previewing, running and pausing the game's download.
#include "commands/handlers.hpp"

#include "commands/progress.hpp"
#include "commands/records.hpp"
#include "commands/runtime.hpp"
#include "download_preparation.hpp"
#include "folders/install.hpp"
#include "services/settings.hpp"

namespace bm::commands {

namespace {

namespace fs = std::filesystem;

// A full download needs the second manifest format and somewhere to fetch from.
bool full_download_available(const Manifest& manifest) { return manifest.version == 2u && !manifest.sources.empty(); }

Result<InstallInfo> preview_install(const app::AppState& state, const GameFolder& target) {
    auto manifest = app::load_manifest(state);
    if (!manifest) return std::unexpected(std::move(manifest.error()));
    InstallInfo info;
    info.target = app::display_path(target.path());
    info.available = full_download_available(*manifest);
    info.release = manifest->release;
    info.total_bytes = manifest_total_bytes(*manifest);
    info.remaining_bytes = remaining_install_bytes(*manifest, target);
    auto plan = plan_install(*manifest, target, std::nullopt, false, state.game_exe);
    if (!plan) {
        if (plan.error().kind != CoreError::Kind::Clone) return std::unexpected(std::move(plan.error()));
        info.problem = problem_text(plan.error().clone);
        return info;
    }
    info.need_bytes = plan->need_bytes;
    info.free_bytes = plan->free_bytes;
    info.resuming = plan->state == TargetState::Resumable;
    info.problem = problem_text(plan->problem);
    return info;
}

// The download itself, on a blocking worker; events only once the manifest
// allows a full download.
Status run_install(const app::AppState& state, const shell::AppHandle& app, const GameFolder& target,
                   const std::shared_ptr<std::atomic<bool>>& pause) {
    auto manifest = app::load_manifest(state);
    if (!manifest) return std::unexpected(std::move(manifest.error()));
    if (!full_download_available(*manifest)) return std::unexpected(CoreError::config("FULL_DOWNLOAD_UNAVAILABLE"));
    PreparedDownloader prepared = app::apply_prefer_ips(state, *manifest, pause);
    app::write_download_context(state, *manifest, "install", target.path());
    ProgressSink sink(app, "dl-progress");
    // The installation's progress is the whole game's, so that a resumed one
    // goes on from what is on disk and never below what a pause showed.
    const std::uint64_t game_bytes = manifest_total_bytes(*manifest);
    const std::uint64_t remaining = remaining_install_bytes(*manifest, target);
    sink.count_whole_game(game_bytes, game_bytes > remaining ? game_bytes - remaining : 0);
    sink.emit_throttled(true);
    const SyncOptions options{
        .verify_workers = kVerifyWorkers, .files_parallel = prepared.files_parallel, .full = false};
    auto installed = install_game(target, *manifest, *prepared.downloader, options, std::nullopt, false,
                                  forward_download_progress(sink), state.game_exe);
    set_sync_state_headers(target.path(), installed.has_value(), *pause);
    if (!installed) return std::unexpected(app::explain_disk_full(std::move(installed.error()), *manifest, target));
    sink.finish();
    return {};
}

} // namespace

Reply install_info(Call&, const AppStateRef& state) {
    auto target = app::current_install_target(*state);
    if (!target) return std::unexpected(target.error());
    auto info = run_core_job([state, target = *target] { return preview_install(*state, target); });
    if (!info) return std::unexpected(info.error());
    return json::to_value(*info);
}

Reply start_download(Call& call, const AppStateRef& state) {
    app::AppState& s = *state;
    auto busy = app::acquire_busy(s);
    if (!busy) return std::unexpected(busy.error());
    auto target = app::current_install_target(s);
    if (!target) return std::unexpected(target.error());

    // Recorded before anything is fetched, so a restart resumes this folder.
    auto recorded =
        update_settings(s.settings_path, [&](Settings& settings) { settings.install_dir = target->path(); });
    if (!recorded) return std::unexpected(recorded.error().display());
    {
        std::lock_guard lock(s.game_mutex);
        s.game.installing = target->path();
    }
    s.download_pause->store(false, std::memory_order_relaxed);

    auto done = run_core_job([state, app = call.app, target = *target, pause = s.download_pause] {
        return run_install(*state, app, target, pause);
    });
    if (!done) return std::unexpected(done.error());
    if (auto set = app::set_game_dir(s, target->path()); !set) return std::unexpected(set.error());
    return json::OValue(app::display_path(target->path()));
}

// Only raises the flag: the running job notices it between buffers and
// answers "CANCELLED" itself; with nothing running the flag waits for the
// next job, which clears it.
Reply pause_download(Call&, const AppStateRef& state) {
    state->download_pause->store(true, std::memory_order_relaxed);
    return json::OValue();
}

} // namespace bm::commands

// Check and sync commands: checking the game files, bringing them up to
// date, and the local and offered releases.
#include "commands/handlers.hpp"

#include <set>

#include "base/text.hpp"
#include "commands/events.hpp"
#include "commands/progress.hpp"
#include "commands/records.hpp"
#include "commands/runtime.hpp"
#include "download_preparation.hpp"
#include "files/download.hpp"
#include "files/extras.hpp"
#include "files/verify.hpp"
#include "folders/markers.hpp"
#include "folders/paths.hpp"
#include "platform/env.hpp"
#include "platform/tree.hpp"
#include "server/api.hpp"
#include "services/context.hpp"
#include "services/log.hpp"

namespace bm::commands {

namespace {

namespace fs = std::filesystem;

// Decimal megabytes with integer division: 2,500,000 bytes logs as 2 MB.
constexpr std::uint64_t kMegabyte = 1'000'000;
constexpr std::size_t kLoggedIssues = 10;
constexpr std::size_t kLoggedFailures = 5;

// The variable's presence alone switches syncing off, even with an empty value.
bool sync_switched_off() { return platform::env("QUILLANE_NO_SYNC").has_value(); }

// What an update would have to do: bad files, removals still on disk, and
// extra paks and DLLs to move aside, less what the last sync of `dir` could
// not delete or move. Nothing is changed.
CheckResult need_of(const app::AppState& state, const fs::path& dir, const Manifest& manifest,
                    const CheckOutcome& outcome) {
    // A set, so a path reported with several issues counts once.
    std::set<std::string> bad;
    for (const auto& [path, issue] : outcome.issues)
        bad.insert(path);
    CheckResult result;
    for (const auto& file : manifest.files)
        if (bad.contains(file.path)) result.need_bytes += file.size;
    std::vector<std::string> removals;
    for (const auto& rel : manifest.remove)
        if (check_safe_rel_path(rel) && platform::stat_nofollow(long_join(dir, rel))) removals.push_back(rel);
    const auto& unmovable = state.unmovable_extras;
    // Example: 3 bad files, 2 removals present of which one the last sync of this folder could not
    // delete, no extra paks and 1 extra DLL give 3 + 1 + 0 + 1 = 5.
    result.need_files = bad.size() + unmovable.count_movable(dir, removals) +
                        unmovable.count_movable(dir, find_extra_paks(dir, manifest)) +
                        unmovable.count_movable(dir, find_extra_dlls(dir, manifest));
    result.total_files = manifest.files.size();
    result.release = manifest.release;
    return result;
}

void announce_moved_dlls(const shell::AppHandle& app, const std::vector<std::string>& moved) {
    std::vector<std::string> names;
    for (const auto& entry : moved) {
        const auto slash = entry.rfind('/');
        // Keeps the part after the last slash: "Win64/x.dll" becomes "x.dll".
        names.push_back(slash == std::string::npos ? entry : entry.substr(slash + 1));
    }
    app_log(fmt::format("sync: moved {} extra dll(s) out of Win64: {}", names.size(), quoted_list(names)));
    set_context("moved_dlls", nlohmann::json(names));
    emit_event(app, "extra-dlls-moved", json::OValue{{"dir", ".quillane/removed-dlls"}, {"names", names}});
}

// Listed removals and extra files left where the game may load them: the
// page names them.
void announce_not_moved(const shell::AppHandle& app,
                        const std::vector<std::pair<std::string, std::string>>& not_moved) {
    std::vector<std::string> paths;
    paths.reserve(not_moved.size());
    for (const auto& [path, error] : not_moved)
        paths.push_back(path);
    app_log(fmt::format("sync: {} file(s) could not be deleted or moved aside: {}", paths.size(), quoted_list(paths)));
    emit_event(app, "extras-not-moved", json::OValue{{"paths", paths}});
}

Result<CheckResult> run_check(const app::AppState& state, const shell::AppHandle& app, const fs::path& dir,
                              const std::shared_ptr<std::atomic<bool>>& pause) {
    auto manifest = app::load_manifest(state);
    if (!manifest) return std::unexpected(std::move(manifest.error()));
    app::write_download_context(state, *manifest, "check", dir);
    VerifyCache cache = load_verify_cache(dir);
    ProgressSink sink(app, "progress");
    auto checked = check_files(dir, *manifest, cache, false, kVerifyWorkers,
                               forward_verify_progress(sink, manifest_total_bytes(*manifest)), *pause);
    sink.emit_throttled(true);
    // A cache that cannot be saved only costs hashing next time.
    (void)save_verify_cache(cache, dir);
    if (!checked) return std::unexpected(std::move(checked.error()));

    const CheckResult result = need_of(state, dir, *manifest, *checked);
    app_log(fmt::format("check: release={} {} files, need update {} ({} MB), hashed {} MB",
                        manifest->release.value_or("-"), result.total_files, result.need_files,
                        result.need_bytes / kMegabyte, checked->hashed_bytes / kMegabyte));
    // At most ten issues are logged, however many were found.
    for (std::size_t i = 0; i < checked->issues.size() && i < kLoggedIssues; ++i)
        app_log(fmt::format("check bad {}: {}", checked->issues[i].first, checked->issues[i].second.text()));
    return result;
}

Result<std::string> run_sync(const app::AppState& state, const shell::AppHandle& app, const fs::path& dir, bool full,
                             const std::shared_ptr<std::atomic<bool>>& pause) {
    auto manifest = app::load_manifest(state);
    if (!manifest) return std::unexpected(std::move(manifest.error()));
    PreparedDownloader prepared = app::apply_prefer_ips(state, *manifest, pause);
    app::write_download_context(state, *manifest, full ? "verify" : "sync", dir);
    ProgressSink sink(app, "progress");
    // A forced first event makes the page show progress before any work starts.
    sink.emit_throttled(true);
    VerifyCache cache = load_verify_cache(dir);
    const SyncOptions options{
        .verify_workers = kVerifyWorkers, .files_parallel = prepared.files_parallel, .full = full};
    auto report =
        sync_game_files(*prepared.downloader, dir, *manifest, options, cache, forward_download_progress(sink));
    // Clean needs the sync to have returned a report with no failed downloads and no files still
    // bad.
    const bool clean = report && report->failed.empty() && report->still_bad.issues.empty();
    // Headers are set before the error return, so a failed sync updates them too.
    set_sync_state_headers(dir, clean, *pause);
    if (!report) return std::unexpected(app::explain_sync_disk_full(std::move(report.error()), *manifest, dir, cache));
    if (!report->moved_dlls.empty()) announce_moved_dlls(app, report->moved_dlls);
    // Recorded even when the list is empty, clearing older entries, and before the unclean return,
    // so a partly failed sync still updates what checks leave out.
    state.unmovable_extras.remember(dir, report->not_moved);
    if (!report->not_moved.empty()) announce_not_moved(app, report->not_moved);
    sink.finish();
    if (!clean) {
        for (std::size_t i = 0; i < report->failed.size() && i < kLoggedFailures; ++i)
            app_log(fmt::format("download failed: {}: {}", report->failed[i].first, report->failed[i].second));
        // Failure text gives both counts, e.g. "2 files failed, 1 still bad after download".
        return std::unexpected(CoreError::launch(fmt::format("{} files failed, {} still bad after download",
                                                             report->failed.size(), report->still_bad.issues.size())));
    }
    return fmt::format("ok: {} files downloaded", report->downloaded.size());
}

std::optional<std::string> offered_release(app::AppState& state, const std::string& base, const fs::path& dir) {
    const std::optional<std::string> local = load_verify_cache(dir).release;
    // Without a local release nothing is asked of the server.
    if (!local) return std::nullopt;
    auto manifest = ApiClient(base).game_files();
    if (!manifest) {
        app_log(fmt::format("game poll: manifest failed ({})", manifest.error().display()));
        return std::nullopt;
    }
    // A manifest without a release, or with the local one, offers nothing.
    if (!manifest->release || *manifest->release == *local) return std::nullopt;
    // The offer is returned on every poll; only its logging happens once per new release.
    if (state.announced_release.announce(*manifest->release))
        app_log(fmt::format("game poll: new release {} (local {})", *manifest->release, *local));
    return manifest->release;
}

} // namespace

Reply check_game(Call& call, const AppStateRef& state) {
    // Switched off gives an empty result without looking for a game folder.
    if (sync_switched_off()) return json::to_value(CheckResult{});
    auto dir = app::managed_game_dir(*state);
    if (!dir) return std::unexpected(dir.error());
    // Cleared before each run, so a pause left from an earlier download does not hold this check.
    state->download_pause->store(false, std::memory_order_relaxed);
    // The job captures the shared state pointer, keeping the state alive while it runs.
    auto checked = run_core_job([state, app = call.app, dir = *dir, pause = state->download_pause] {
        return run_check(*state, app, dir, pause);
    });
    if (!checked) return std::unexpected(checked.error());
    return json::to_value(*checked);
}

Reply sync_game(Call& call, const AppStateRef& state) {
    // `full` is decoded first, so a missing or mistyped argument fails even while syncing is
    // switched off.
    auto full = call.arg<bool>("full");
    if (!full) return std::unexpected(full.error());
    // Switched off for this run: one closing event and no busy flag, so it
    // answers even while a download runs.
    if (sync_switched_off()) {
        ProgressSink(call.app, "progress").finish();
        return json::OValue("skipped: QUILLANE_NO_SYNC");
    }
    // The guard lives until this handler returns and is released on each early return below,
    // including NO_GAME_DIR.
    auto busy = app::acquire_busy(*state);
    if (!busy) return std::unexpected(busy.error());
    auto dir = app::managed_game_dir(*state);
    if (!dir) return std::unexpected(dir.error());
    state->download_pause->store(false, std::memory_order_relaxed);
    auto synced = run_core_job([state, app = call.app, dir = *dir, full = *full, pause = state->download_pause] {
        return run_sync(*state, app, dir, full, pause);
    });
    if (!synced) return std::unexpected(synced.error());
    return json::OValue(std::move(*synced));
}

Reply game_update_available(Call&, const AppStateRef& state) {
    // Any game folder will do here, managed or not; none gives an empty value.
    const std::optional<fs::path> dir = app::current_game_dir(*state);
    if (!dir) return json::OValue();
    auto offered = run_job([state, base = std::string(server_base(state->config)), dir = *dir] {
        return offered_release(*state, base, dir);
    });
    if (!offered) return std::unexpected(offered.error());
    return json::to_value(*offered);
}

// The release last synchronised completely into the game folder; it also
// puts the request header in step with it. Without a game folder the header
// is left as it is.
Reply game_release(Call&, const AppStateRef& state) {
    const std::optional<fs::path> dir = app::current_game_dir(*state);
    if (!dir) return json::OValue();
    const std::optional<std::string> release = load_verify_cache(*dir).release;
    // A folder whose cache holds no release clears the header.
    set_game_release(release);
    return json::to_value(release);
}

} // namespace bm::commands

// Bringing a game folder to the state the manifest describes.

#include <algorithm>
#include <fmt/format.h>
#include <unordered_set>

#include "base/url.hpp"
#include "files/download.hpp"
#include "files/extras.hpp"
#include "platform/file.hpp"
#include "services/log.hpp"

namespace bm {

namespace {

using Clock = std::chrono::steady_clock;

double secs_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

} // namespace

// Runs tidy, first check, download pool and second check in that order, saving the verify cache
// after each check and after the pool, so hashes already computed survive a later failure or
// cancel.
Result<SyncReport> sync_files(Downloader& d, const std::filesystem::path& game_dir, const Manifest& manifest,
                              const SyncOptions& options, VerifyCache& cache, const ProgressFn& progress) {
    const auto t0 = Clock::now();
    // Passed to every Checked event so progress can be shown against the whole manifest, not just
    // the bytes checked so far.
    const std::uint64_t total_bytes = manifest_total_bytes(manifest);
    {
        std::vector<std::string> hosts;
        hosts.reserve(d.plan.sources.size());
        for (const auto& s : d.plan.sources)
            hosts.push_back(url_host(s));
        log_line(fmt::format("sync start: release={} files={} total={}MB full_verify={} sources=[{}] "
                             "files_parallel={} chunks={} chunk={}MB",
                             manifest.release.value_or("-"), manifest.files.size(), total_bytes / 1'000'000,
                             options.full, fmt::join(hosts, ","), options.files_parallel, d.plan.chunks,
                             d.plan.chunk_size / kMiB));
    }

    SyncReport report;
    // Tidying runs before the check, so files it moves are judged at their new state.
    TidyOutcome tidy = tidy_game_files(game_dir, manifest, cache);
    report.moved_dlls = std::move(tidy.moved_dlls);
    report.not_moved = std::move(tidy.not_moved);

    auto check = check_files(
        game_dir, manifest, cache, options.full, options.verify_workers,
        [&](std::uint64_t files, std::uint64_t total, std::uint64_t hashed, std::uint64_t checked) {
            emit(progress, dl::Checked{files, total, hashed, checked, total_bytes});
        },
        *d.cancel);
    (void)save_verify_cache(cache, game_dir);
    // The cache is saved before this return, so a failed check still keeps the hashes it finished.
    if (!check) return fail(std::move(check.error()));

    // Views point into check->issues, which stays alive for the rest of the function.
    std::unordered_set<std::string_view> bad;
    for (const auto& [path, issue] : check->issues)
        bad.insert(path);
    std::vector<FileEntry> todo;
    std::uint64_t todo_bytes = 0;
    for (const auto& f : manifest.files) {
        if (!bad.contains(f.path)) continue;
        todo.push_back(f);
        // Saturating sum: a total that would wrap past 2^64 stays at UINT64_MAX instead of
        // becoming small.
        todo_bytes = todo_bytes + f.size < todo_bytes ? UINT64_MAX : todo_bytes + f.size;
    }
    log_line(fmt::format("check: {} files, {} need download ({}MB), hashed {}MB in {:.1f}s", manifest.files.size(),
                         todo.size(), todo_bytes / 1'000'000, check->hashed_bytes / 1'000'000, secs_since(t0)));
    std::size_t lines = 0;
    for (const auto& [path, issue] : check->issues) {
        // Only the first 30 issues are logged; the rest are still downloaded.
        if (++lines > 30) break;
        log_line(fmt::format("check bad {}: {}", path, issue.text()));
    }

    const auto t_dl = Clock::now();
    emit(progress, dl::CheckDone{todo.size(), todo_bytes});
    if (d.cancelled()) return fail(CoreError::cancelled());

    // Logged only; with no explicit count it is files_parallel times chunks, each raised to at
    // least 1, e.g. 3 parallel files with 0 chunks gives 3.
    const std::uint64_t conns = d.plan.connections.value_or(std::max<std::uint64_t>(options.files_parallel, 1) *
                                                            std::max<std::uint64_t>(d.plan.chunks, 1));
    log_line(fmt::format("download pool: {} connections, chunk={}MB, split files > {}MB", conns,
                         d.plan.chunk_size / kMiB, d.plan.split_threshold / kMiB));
    PoolOutcome pool = run_download_pool(d, game_dir, todo, cache, progress);
    (void)save_verify_cache(cache, game_dir);

    if (!todo.empty()) {
        const std::uint64_t net = d.net_bytes.load();
        // The 1 ms floor keeps the average finite when the phase takes no measurable time.
        const double secs = std::max(0.001, secs_since(t_dl));
        log_line(fmt::format("download phase: {}MB in {:.0f}s avg {:.2f}MB/s, redownloads={} source_switches={}",
                             net / 1'000'000, secs, static_cast<double>(net) / 1e6 / secs, d.redownloads.load(),
                             d.source_switches.load()));
    }
    if (d.cancelled()) return fail(CoreError::cancelled());
    // A cancel is reported ahead of a full disk when both happen.
    if (pool.disk_full) return fail(std::move(*pool.disk_full));

    std::atomic<bool> never{false};
    // This pass can never be cancelled and does not force hashing, so files whose cache entries
    // were set during the download are not hashed again.
    auto second = check_files(game_dir, manifest, cache, false, options.verify_workers, {}, never);
    // The release is recorded only when nothing is still bad and no download failed; a partial
    // sync leaves the old release in the cache.
    if (second && second->issues.empty() && pool.failed.empty()) cache.release = manifest.release;
    (void)save_verify_cache(cache, game_dir);
    // Sorted before the error return, but only used when the second check succeeded.
    std::sort(pool.downloaded.begin(), pool.downloaded.end());
    if (!second) return fail(std::move(second.error()));
    report.downloaded = std::move(pool.downloaded);
    report.failed = std::move(pool.failed);
    report.still_bad = std::move(*second);
    return report;
}

// Wraps sync_files with a closing log line that tells apart success, a user cancel and any other
// error.
Result<SyncReport> sync_game_files(Downloader& d, const std::filesystem::path& game_dir, const Manifest& manifest,
                                   const SyncOptions& options, VerifyCache& cache, const ProgressFn& progress) {
    auto r = sync_files(d, game_dir, manifest, options, cache, progress);
    if (r) {
        log_line(fmt::format("sync done: downloaded={} failed={} still_bad={} net={}MB", r->downloaded.size(),
                             r->failed.size(), r->still_bad.issues.size(), d.net_bytes.load() / 1'000'000));
        // At most 20 failed files are listed in the log.
        for (std::size_t i = 0; i < r->failed.size() && i < 20; ++i)
            log_line(fmt::format("sync failed {}: {}", r->failed[i].first, r->failed[i].second));
    } else if (r.error().is(CoreError::Kind::Cancelled)) {
        log_line("sync paused / stopped by user");
    } else {
        log_line(fmt::format("sync error: {}", r.error().display()));
    }
    return r;
}

} // namespace bm

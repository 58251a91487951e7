/*
 * Downloads one manifest file into the game folder. Files up to the split size are fetched on one
 * connection; larger ones are fetched in parts by worker threads into a resumable part file, and
 * finished parts reach the resume record in batches. The part file's SHA-256 then decides between
 * renaming it over the target and deleting it for one more full attempt. The Downloader's counters
 * (net_bytes, redownloads, last_good_source) are shared with every other file of the same
 * downloader. Progress goes out as Started, Bytes, Rollback and Restart after a mismatch, then
 * Done.
 */
#include "files/download_file.hpp"

#include <algorithm>
#include <atomic>
#include <fmt/format.h>
#include <mutex>

#include "base/unicode.hpp"
#include "base/url.hpp"
#include "files/download_parts.hpp"
#include "platform/fs.hpp"
#include "services/log.hpp"

namespace bm {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The parts of `e` its resume record does not hold yet, fetched into the
// part file on the plan's part workers; fetched parts reach the record in
// batches, each behind a flush of the part file.
Status fetch_missing_parts(Downloader& d, const FileEntry& e, const fs::path& part, const fs::path& record,
                           const ProgressFn& progress) {
    // A zero chunk size in the plan is taken as 1 byte.
    const std::uint64_t chunk = std::max<std::uint64_t>(d.plan.chunk_size, 1);
    auto n = part_count(e, chunk);
    if (!n) return fail(std::move(n.error()));
    PartState state = trusted_or_fresh(record, part, e, chunk, *n);
    auto file = open_part_file(part, true, any_done(state), e.size);
    if (!file) return fail(std::move(file.error()));
    std::vector<std::uint64_t> undone;
    for (std::uint64_t i = 0; i < *n; ++i)
        if (!state.done[static_cast<std::size_t>(i)]) undone.push_back(i);
    // Parts already stored are reported as one Bytes event first, so a resumed file's progress
    // starts where it stopped.
    if (const auto sum = done_bytes(state); sum > 0) emit(progress, dl::Bytes{sum, e.path});

    // `next` hands each undone part to exactly one worker; `mu` guards `commits`, `state`, `error`
    // and the record writes.
    std::atomic<std::size_t> next{0};
    std::mutex mu;
    PartCommits commits;
    std::optional<CoreError> error;
    const auto worker = [&] {
        for (;;) {
            {
                std::lock_guard lock(mu);
                // After the first error no worker takes a new part; parts already in flight still
                // finish their fetch.
                if (error) return;
            }
            const std::size_t k = next.fetch_add(1);
            if (k >= undone.size()) return;
            const auto r = part_range(undone[k], e.size, chunk);
            // Part ranges are inclusive, so the length is end - start + 1: part 0 with a 16 MiB
            // chunk is 0..16777215, which is 16777216 bytes.
            Status ok = fetch_range(d, e.path, r.end - r.start + 1, r, **file, progress);
            std::unique_lock lock(mu);
            if (ok) {
                commits.fetched.push_back(undone[k]);
                // The fetched part is queued and handed to commit_parts while the lock is still
                // held.
                ok = commit_parts(lock, commits, state, record, **file);
            }
            if (!ok) {
                error = std::move(ok.error());
                return;
            }
        }
    };
    // Example: 3 undone parts with chunks = 6 start 3 workers. With nothing undone one worker
    // still runs and exits at once.
    run_workers(d, std::min<std::uint64_t>(std::max<std::uint64_t>(undone.size(), 1), d.plan.chunks), worker);
    (void)(*file)->close();
    if (error) return fail(std::move(*error));
    return {};
}

// A file up to the split size, on one connection. No fdatasync here: the
// file only gets its name after its digest matched, and nothing vouches for
// it before the filesystem barrier of the verify cache save.
Status fetch_whole_file(Downloader& d, const FileEntry& e, const fs::path& part, const ProgressFn& progress) {
    // No Range header is sent on the first try, so the reply must be a plain 200 carrying exactly
    // e.size bytes.
    auto file = open_part_file(part, false, false, e.size);
    if (!file) return fail(std::move(file.error()));
    Status ok = fetch_range(d, e.path, e.size, std::nullopt, **file, progress);
    if (ok) ok = (*file)->close();
    return ok;
}

} // namespace

// Never below 1 ms, so the MB/s figure in the log never divides by zero.
double seconds_since(Clock::time_point t) {
    return std::max(0.001, std::chrono::duration<double>(Clock::now() - t).count());
}

// Uses the same modulo as fetch_range, so a stale index still names a configured source.
std::string last_good_host(const Downloader& d) {
    const auto& s = d.plan.sources;
    if (s.empty()) return {};
    return url_host(s[static_cast<std::size_t>(d.last_good_source.load() % s.size())]);
}

Result<Finished> finish_file(Downloader& d, const FileEntry& e, const fs::path& target, const fs::path& part,
                             const fs::path& record, const ProgressFn& progress) {
    // An empty file is never fetched, so its part file is opened here before it is hashed and
    // renamed.
    if (e.size == 0) {
        auto f = open_part_file(part, false, false, 0);
        if (!f) return fail(std::move(f.error()));
    }
    auto hash = sha256_file(part);
    if (!hash) return fail(std::move(hash.error()));
    // What gets the game file's name is the plain file written here; a link
    // put at the part's name meanwhile is thrown away with the part.
    auto attrs = platform::file_attrs_nofollow(part);
    // The attributes are read without following links: only a regular file with a single link
    // counts as the one written here.
    const bool own = attrs && attrs->regular && attrs->links == 1;
    // The digest is compared without regard to ASCII case, so upper- and lower-case hex both
    // match.
    if (own && equals_ignore_ascii_case(*hash, e.sha256)) {
        // One rename over the target: there is never a moment without a file.
        if (auto ok = platform::rename_over(part, target); !ok) return fail(std::move(ok.error()));
        (void)platform::remove_file(record);
        emit(progress, dl::Done{e.path});
        return Finished::Ok;
    }
    (void)platform::remove_file(part);
    (void)platform::remove_file(record);
    d.redownloads.fetch_add(1);
    return Finished::Mismatch;
}

// The whole manifest size is rolled back before Restart, so the progress counter drops by the
// file's size before it is fetched again.
void report_mismatch(const FileEntry& e, const ProgressFn& progress) {
    emit(progress, dl::Rollback{e.size, e.path});
    emit(progress, dl::Restart{e.path});
}

// Running fewer threads than asked is only logged; the work still gets done on the threads that
// did start.
void run_workers(const Downloader& d, std::uint64_t n, const std::function<void()>& work) {
    const FanOut out = fan_out(static_cast<std::size_t>(n), work, d.plan.refuse_thread_start);
    if (out.started < out.asked) log_line(fmt::format("dl workers: {} of {} threads started", out.started, out.asked));
}

Status download_file(Downloader& d, const fs::path& game_dir, const FileEntry& e, const ProgressFn& progress) {
    auto target = safe_join(game_dir, e.path);
    if (!target) return fail(std::move(target.error()));
    if (auto ok = platform::make_dirs(target->parent_path()); !ok) return ok;
    const auto [part, record] = part_file_paths(*target);
    emit(progress, dl::Started{e.size, e.path});
    const auto t0 = Clock::now();
    const std::uint64_t net0 = d.net_bytes.load();

    // Only a digest mismatch leads to a second attempt; a fetch or finish error returns at once.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        Status fetched;
        // A file exactly at split_threshold goes whole; a size of 0 fetches nothing and leaves
        // `fetched` as success.
        if (e.size > d.plan.split_threshold) {
            fetched = fetch_missing_parts(d, e, part, record, progress);
        } else if (e.size > 0) {
            fetched = fetch_whole_file(d, e, part, progress);
        }
        if (!fetched) return fetched;
        auto fin = finish_file(d, e, *target, part, record, progress);
        if (!fin) return fail(std::move(fin.error()));
        if (*fin == Finished::Ok) {
            const std::uint64_t now = d.net_bytes.load();
            // net_bytes is the downloader's total, so while other files download in parallel this
            // figure also counts their bytes.
            const std::uint64_t net = now > net0 ? now - net0 : 0;
            const double secs = seconds_since(t0);
            log_line(fmt::format("dl ok {} size={} net={} {:.1f}s {:.2f}MB/s via {}", e.path, e.size, net, secs,
                                 static_cast<double>(net) / 1e6 / secs, last_good_host(d)));
            return {};
        }
        log_line(fmt::format("dl sha256 mismatch {} (attempt {}), redownload", e.path, attempt));
        report_mismatch(e, progress);
    }
    // Two mismatches in a row: the file is reported failed with both attempts spent.
    return fail(CoreError::sha256_mismatch(e.path));
}

} // namespace bm

// The download pool: every whole-file and part job of a synchronisation on
// one list, run by the plan's connections.
#include "files/download.hpp"

#include <algorithm>
#include <atomic>
#include <fmt/format.h>
#include <mutex>

#include "files/download_file.hpp"
#include "files/download_parts.hpp"
#include "platform/fs.hpp"
#include "services/log.hpp"

namespace bm {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct PoolFile {
    FileEntry entry;
    fs::path target, part, record;
    bool chunked = false;
    PartState state;
    std::mutex mu;
    std::optional<Clock::time_point> started;
    std::shared_ptr<platform::File> file;
    PartCommits commits;
    std::uint64_t remaining = 0;
    std::uint64_t net_at_start = 0;
    bool failed = false;
};

// A job of the pool: a whole file, or one part of a split file.
struct DownloadJob {
    std::size_t file = 0;
    bool whole = true;
    std::uint64_t part = 0;
};

// What the worker that ran the last job of a file needs to finish it.
struct LastJob {
    Clock::time_point started;
    std::uint64_t net_at_start = 0;
};

// The whole-file and part jobs of a list of files on the plan's connections.
// The files are planned first (add_files), their jobs listed file by file
// in the list's order, then every worker takes the next job until none is
// left (run); close hands over the results.
class DownloadPool {
  public:
    DownloadPool(Downloader& d, const fs::path& game_dir, VerifyCache& cache, const ProgressFn& progress)
        : d_(d), game_dir_(game_dir), progress_(progress), chunk_(std::max<std::uint64_t>(d.plan.chunk_size, 1)),
          conns_(std::max<std::uint64_t>(d.plan.connections.value_or(std::max<std::uint64_t>(d.plan.chunks, 1)), 1)) {
        results_.cache = &cache;
    }

    void add_files(const std::vector<FileEntry>& entries) {
        for (const auto& e : entries)
            add_file(e);
    }
    void run() {
        run_workers(d_, std::min<std::uint64_t>(std::max<std::uint64_t>(jobs_.size(), 1), conns_), [this] { work(); });
    }
    PoolOutcome close();

  private:
    void add_file(const FileEntry& e);
    void work();
    bool run_job(const DownloadJob& job);
    Status open_file(PoolFile& pf);
    Status fetch_job(PoolFile& pf, const DownloadJob& job, platform::File& file);
    void fail_file(PoolFile& pf, const Status& error);
    std::optional<LastJob> job_done(PoolFile& pf);
    void finish(PoolFile& pf, LastJob last);
    void halt_if_disk_full(const Status& st);

    Downloader& d_;
    const fs::path& game_dir_;
    const ProgressFn& progress_;
    const std::uint64_t chunk_;
    const std::uint64_t conns_;
    PoolResults results_;
    std::vector<std::unique_ptr<PoolFile>> files_;
    std::vector<DownloadJob> jobs_;
    std::atomic<std::size_t> next_{0};
    // A full disk ends the whole pool: every other job would fail the same
    // way, and each would first fill what little space a delete freed.
    std::atomic<bool> halted_{false};
    std::mutex disk_full_mu_;
    std::optional<CoreError> disk_full_;
};

// A file too small to split is one whole-file job; a larger one has a job
// per part its resume record does not hold (or, with every part stored, a
// whole-file job that only finishes it).
void DownloadPool::add_file(const FileEntry& e) {
    auto target = safe_join(game_dir_, e.path);
    if (!target) return record_file_result(results_, game_dir_, e, fail(std::move(target.error())));
    if (auto ok = platform::make_dirs(target->parent_path()); !ok)
        return record_file_result(results_, game_dir_, e, ok);
    auto pf = std::make_unique<PoolFile>();
    pf->entry = e;
    pf->target = *target;
    std::tie(pf->part, pf->record) = part_file_paths(*target);
    const std::size_t index = files_.size();
    if (e.size <= d_.plan.split_threshold) {
        jobs_.push_back({index, true, 0});
        pf->remaining = 1;
    } else {
        auto n = part_count(e, chunk_);
        if (!n) return record_file_result(results_, game_dir_, e, fail(std::move(n.error())));
        pf->chunked = true;
        pf->state = trusted_or_fresh(pf->record, pf->part, e, chunk_, *n);
        for (std::uint64_t i = 0; i < *n; ++i) {
            if (!pf->state.done[static_cast<std::size_t>(i)]) {
                jobs_.push_back({index, false, i});
                ++pf->remaining;
            }
        }
        if (pf->remaining == 0) {
            jobs_.push_back({index, true, 0});
            pf->remaining = 1;
        }
    }
    files_.push_back(std::move(pf));
}

void DownloadPool::work() {
    for (;;) {
        if (d_.cancelled() || halted_.load(std::memory_order_relaxed)) return;
        const std::size_t j = next_.fetch_add(1);
        if (j >= jobs_.size() || !run_job(jobs_[j])) return;
    }
}

// One job from the opening of its file (at the file's first job) to the
// finish of the file (at its last); false when a pause stopped it.
bool DownloadPool::run_job(const DownloadJob& job) {
    PoolFile& pf = *files_[job.file];
    std::shared_ptr<platform::File> file;
    Status ok;
    {
        std::lock_guard lock(pf.mu);
        if (pf.failed) return true;
        if (!pf.file) ok = open_file(pf);
        file = pf.file;
    }
    if (ok) ok = fetch_job(pf, job, *file);
    if (!ok) {
        if (ok.error().is(CoreError::Kind::Cancelled)) return false;
        fail_file(pf, ok);
        return true;
    }
    auto last = job_done(pf);
    file.reset(); // the part file closes with its last holder
    if (last) finish(pf, *last);
    return true;
}

// Called with `pf.mu` held, at the first job of the file that gets to run.
Status DownloadPool::open_file(PoolFile& pf) {
    const FileEntry& e = pf.entry;
    Result<std::shared_ptr<platform::File>> opened;
    if (pf.chunked) {
        opened = open_part_file(pf.part, true, any_done(pf.state), e.size);
        if (opened) {
            emit(progress_, dl::Started{e.size, e.path});
            if (const auto sum = done_bytes(pf.state); sum > 0) emit(progress_, dl::Bytes{sum, e.path});
        }
    } else {
        emit(progress_, dl::Started{e.size, e.path});
        opened = open_part_file(pf.part, false, false, e.size);
    }
    if (!opened) return fail(std::move(opened.error()));
    pf.file = std::move(*opened);
    pf.started = Clock::now();
    pf.net_at_start = d_.net_bytes.load();
    return {};
}

// A part goes into the resume record behind a flush.
Status DownloadPool::fetch_job(PoolFile& pf, const DownloadJob& job, platform::File& file) {
    const FileEntry& e = pf.entry;
    if (job.whole) {
        // Unsynced on purpose, as in fetch_whole_file; a split file with
        // every part stored has only its finish left.
        if (e.size == 0 || pf.chunked) return {};
        return fetch_range(d_, e.path, e.size, std::nullopt, file, progress_);
    }
    const auto r = part_range(job.part, e.size, chunk_);
    Status ok = fetch_range(d_, e.path, r.end - r.start + 1, r, file, progress_);
    if (!ok) return ok;
    std::unique_lock lock(pf.mu);
    pf.commits.fetched.push_back(job.part);
    // The last part too: when the finish fails (a full disk, a rename
    // refused) the next run only hashes the file again.
    return commit_parts(lock, pf.commits, pf.state, pf.record, file);
}

// The first failure of a file is its result; its other jobs are skipped.
void DownloadPool::fail_file(PoolFile& pf, const Status& error) {
    halt_if_disk_full(error);
    bool was_failed = false;
    {
        std::lock_guard lock(pf.mu);
        was_failed = pf.failed;
        pf.failed = true;
        pf.file.reset();
    }
    if (was_failed) return;
    log_line(fmt::format("dl failed {}: {}", pf.entry.path, error.error().display()));
    record_file_result(results_, game_dir_, pf.entry, error);
}

// Counts a job of `pf` done; after its last one, the file's record takes no
// more saves.
std::optional<LastJob> DownloadPool::job_done(PoolFile& pf) {
    std::unique_lock lock(pf.mu);
    if (pf.remaining > 0) --pf.remaining;
    if (pf.remaining > 0 || pf.failed) return std::nullopt;
    close_commits(lock, pf.commits);
    LastJob last;
    pf.file.reset();
    last.started = pf.started.value_or(Clock::now());
    last.net_at_start = pf.net_at_start;
    return last;
}

// A file whose digest does not match gets one more download of its own.
void DownloadPool::finish(PoolFile& pf, LastJob last) {
    const FileEntry& e = pf.entry;
    Status outcome;
    auto fin = finish_file(d_, e, pf.target, pf.part, pf.record, progress_);
    if (!fin) {
        outcome = fail(std::move(fin.error()));
    } else if (*fin == Finished::Ok) {
        const std::uint64_t now = d_.net_bytes.load();
        log_line(fmt::format("dl ok {} size={} {:.1f}s via {} (pool, total net since start {}MB)", e.path, e.size,
                             seconds_since(last.started), last_good_host(d_),
                             (now > last.net_at_start ? now - last.net_at_start : 0) / 1'000'000));
    } else {
        log_line(fmt::format("dl sha256 mismatch {} (pool), redownload", e.path));
        report_mismatch(e, progress_);
        outcome = download_file(d_, game_dir_, e, progress_);
    }
    halt_if_disk_full(outcome);
    record_file_result(results_, game_dir_, e, outcome);
}

void DownloadPool::halt_if_disk_full(const Status& st) {
    if (st || !st.error().disk_full) return;
    std::lock_guard lock(disk_full_mu_);
    if (!disk_full_) disk_full_ = st.error();
    halted_.store(true, std::memory_order_relaxed);
}

PoolOutcome DownloadPool::close() {
    return PoolOutcome{std::move(results_.downloaded), std::move(results_.failed), std::move(disk_full_)};
}

} // namespace

void record_file_result(PoolResults& results, const fs::path& game_dir, const FileEntry& entry, const Status& outcome) {
    if (outcome) {
        {
            std::lock_guard lock(results.cache_mu);
            if (results.cache) update_cache_entry(*results.cache, game_dir, entry.path, entry.sha256);
        }
        std::lock_guard lock(results.downloaded_mu);
        results.downloaded.push_back(entry.path);
        return;
    }
    if (outcome.error().is(CoreError::Kind::Cancelled)) return;
    std::lock_guard lock(results.failed_mu);
    results.failed.emplace_back(entry.path, outcome.error().display());
}

PoolOutcome run_download_pool(Downloader& d, const fs::path& game_dir, const std::vector<FileEntry>& entries,
                              VerifyCache& cache, const ProgressFn& progress) {
    DownloadPool pool(d, game_dir, cache, progress);
    pool.add_files(entries);
    pool.run();
    return pool.close();
}

} // namespace bm

#pragma once
// One measured run of the download pool, shared by the benchmarks that set
// something beside it.

#include <filesystem>
#include <vector>

#include "bench_util.hpp"
#include "files/download.hpp"

namespace bench {

struct PoolRun {
    Usage usage;
    double barrier = 0; // seconds of it spent in the closing cache save
};

// Downloads `files` into `dest` with a fresh downloader, then saves the
// verify cache as a sync ends: that save's filesystem barrier is what makes
// the downloaded files durable. `dest` is removed afterwards.
inline PoolRun run_pool_once(const bm::DownloaderPlan& plan, const std::filesystem::path& dest,
                             const std::vector<bm::FileEntry>& files) {
    auto d = bm::new_downloader(plan);
    bm::VerifyCache cache;
    PoolRun run;
    run.usage = measure([&] {
        (void)bm::run_download_pool(*d, dest, files, cache, {});
        run.barrier = measure([&] { (void)bm::save_verify_cache(cache, dest); }).wall;
    });
    std::filesystem::remove_all(dest);
    return run;
}

} // namespace bench

#pragma once
// The game download engine: the downloader of one job with its plan, agent
// and counters; ranged fetches that rotate over the download sources, retry
// and resume inside a call; whole-file and part downloads on one pool of
// connections with resumable part files; and the synchronisation of a game
// folder with the manifest.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/fan_out.hpp"
#include "files/download_event.hpp"
#include "files/folder_records.hpp"
#include "files/verify.hpp"
#include "platform/file.hpp"
#include "platform/http.hpp"
#include "server/manifest.hpp"

namespace bm {

inline constexpr std::uint64_t kMiB = 1'048'576;
// Parts of one file: beyond this a manifest size is treated as a lie.
inline constexpr std::uint64_t kMaxPartsPerFile = 1'048'576;

// The download host with its preferred addresses, fastest first; `next`
// spreads successive connections of one downloader over them.
struct PreferredIps {
    std::string host;
    std::vector<std::string> ips; // 1 to 3 IPv4 addresses
    std::shared_ptr<std::atomic<std::uint64_t>> next = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// The system's name resolution as the preferred-address resolver sees it.
using SystemResolver = std::function<Result<std::vector<std::string>>(std::string_view host, std::uint16_t port)>;

struct SocketAddr {
    std::string ip;
    std::uint16_t port = 443;
    bool operator==(const SocketAddr&) const = default;
};

// "host:port" -> the preferred addresses (rotated) followed by the system's
// own answers for that host; other hosts resolve normally.
Result<std::vector<SocketAddr>> resolve_preferred(const PreferredIps& prefer, std::string_view address,
                                                  const SystemResolver& system = {});

struct DownloaderPlan {
    std::optional<std::uint64_t> connections; // set by download_plan
    std::vector<std::string> sources;
    std::chrono::milliseconds timeout{30'000}; // a request that moves no byte this long fails
    std::uint64_t chunk_size = 16 * kMiB;
    std::uint64_t split_threshold = 16 * kMiB; // larger files go in parts
    std::uint64_t chunks = 6;                  // part workers of a single-file download
    std::uint64_t retry_delay_ms = 300;
    std::uint32_t retries = 2; // extra tries per source
    // Asked before each worker thread of the pool or of a file's part
    // workers starts (tests stand in for a system out of threads); the
    // engine goes on with the threads it has, or the calling thread.
    ThreadStartRefusal refuse_thread_start;
};

struct Downloader {
    DownloaderPlan plan;
    platform::HttpAgent agent;
    std::optional<PreferredIps> preferred;
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    std::atomic<std::uint64_t> net_bytes{0};
    std::atomic<std::uint64_t> source_switches{0};
    std::atomic<std::uint64_t> redownloads{0};
    std::atomic<std::uint64_t> last_good_source{0};

    bool cancelled() const { return cancel->load(std::memory_order_relaxed); }
};

// Fills the connection counts and part sizes of the plan; returns the number
// of files downloaded in parallel.
std::uint64_t download_plan(DownloaderPlan& plan, const EffectiveDownloadParams& params);

// `agent_options` adjusts the agent beyond the plan's time-outs (tests pass a
// CA bundle or a resolver for made-up host names).
std::unique_ptr<Downloader> new_downloader(DownloaderPlan plan, platform::HttpAgentOptions agent_options = {});
std::unique_ptr<Downloader> new_downloader_with_preferred_ips(DownloaderPlan plan, PreferredIps prefer,
                                                              platform::HttpAgentOptions agent_options = {});
Downloader& replace_cancel_flag(Downloader& d, std::shared_ptr<std::atomic<bool>> flag);

// The file's URL on a source: trailing '/' of the base dropped, each path
// piece percent-encoded outside A-Z a-z 0-9 - . _ ~.
std::string download_url(std::string_view base, std::string_view rel_path);

struct PartRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0; // inclusive
};

// Fetches `len` bytes of the file (from `range->start`, or the whole file)
// into `file` at their own positions. Errors: Network ("no download sources
// configured"), AllSourcesFailed, Cancelled, and the Io error of a write
// that found the disk full (`disk_full`), at once and without another try.
Status fetch_range(Downloader& d, std::string_view rel_path, std::uint64_t len, std::optional<PartRange> range,
                   platform::File& file, const ProgressFn& progress);

// ---- files and the pool --------------------------------------------------

std::pair<std::filesystem::path, std::filesystem::path> part_file_paths(const std::filesystem::path& target);
// The bytes of `e` already stored for a resumed download to `target` (the
// parts its trusted resume record lists); 0 without one.
std::uint64_t stored_part_bytes(const FileEntry& e, const std::filesystem::path& target);
Status save_part_state(const PartState& state, const std::filesystem::path& record_path);

struct PoolResults {
    std::mutex downloaded_mu;
    std::vector<std::string> downloaded;
    std::mutex failed_mu;
    std::vector<std::pair<std::string, std::string>> failed; // path, error text
    std::mutex cache_mu;
    VerifyCache* cache = nullptr;
};

void record_file_result(PoolResults& results, const std::filesystem::path& game_dir, const FileEntry& entry,
                        const Status& outcome);

// One file from nothing (or from a trusted resume record), up to two tries
// against a digest mismatch.
Status download_file(Downloader& d, const std::filesystem::path& game_dir, const FileEntry& entry,
                     const ProgressFn& progress);

struct PoolOutcome {
    std::vector<std::string> downloaded;
    std::vector<std::pair<std::string, std::string>> failed;
    // Set when a write found the disk full: the pool took no job after it.
    std::optional<CoreError> disk_full;
};

// Every whole-file and part job of `files` on the plan's connections.
PoolOutcome run_download_pool(Downloader& d, const std::filesystem::path& game_dir, const std::vector<FileEntry>& files,
                              VerifyCache& cache, const ProgressFn& progress);

// ---- synchronisation -----------------------------------------------------

struct SyncOptions {
    unsigned verify_workers = kVerifyWorkers;
    std::uint64_t files_parallel = 4;
    bool full = false;
};

struct SyncReport {
    std::vector<std::string> downloaded; // sorted
    std::vector<std::pair<std::string, std::string>> failed;
    CheckOutcome still_bad;
    std::vector<std::string> moved_dlls;
    // Listed removals that could not be deleted and extra files that could
    // not be moved aside, left in place (path, error text): the sync still
    // succeeds, the caller tells the player.
    std::vector<std::pair<std::string, std::string>> not_moved;
};

// A full disk during the download ends it with that Io error (`disk_full`).
Result<SyncReport> sync_files(Downloader& d, const std::filesystem::path& game_dir, const Manifest& manifest,
                              const SyncOptions& options, VerifyCache& cache, const ProgressFn& progress);
// sync_files with its summary log lines: the callers' entry point.
Result<SyncReport> sync_game_files(Downloader& d, const std::filesystem::path& game_dir, const Manifest& manifest,
                                   const SyncOptions& options, VerifyCache& cache, const ProgressFn& progress);

} // namespace bm

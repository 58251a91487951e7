#pragma once
// One file's download from start to finish, and what the pool shares with
// it: finishing a file, its log lines, and the worker threads. Used inside
// the download engine only.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "files/download.hpp"

namespace bm {

// For the log lines: the seconds since `t` (at least a millisecond, as
// they divide), and the host of the source that answered last.
double seconds_since(std::chrono::steady_clock::time_point t);
std::string last_good_host(const Downloader& d);

enum class Finished { Ok, Mismatch };

// Hashes the part file and, when it holds the manifest's bytes, renames it
// over the target.
Result<Finished> finish_file(Downloader& d, const FileEntry& e, const std::filesystem::path& target,
                             const std::filesystem::path& part, const std::filesystem::path& record,
                             const ProgressFn& progress);

// Takes back a mismatching file's bytes from the progress and announces its
// new download.
void report_mismatch(const FileEntry& e, const ProgressFn& progress);

// Starts up to `n` workers running `work` and joins them. Every worker takes
// jobs until none is left, so fewer threads than asked (or the calling
// thread alone) still do all the work.
void run_workers(const Downloader& d, std::uint64_t n, const std::function<void()>& work);

} // namespace bm

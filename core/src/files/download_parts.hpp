#pragma once
// Part files and resume records, shared by the single-file download and the
// pool: how a file splits into parts, which resume record is trusted, the
// part file's opening, and the batched saves of completed parts. Used inside
// the download engine only.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "files/download.hpp"

namespace bm {

// The part count of a file, refusing sizes no real game file has: they
// would overflow offsets or ask for an absurd resume record.
Result<std::uint64_t> part_count(const FileEntry& e, std::uint64_t chunk);

PartRange part_range(std::uint64_t i, std::uint64_t size, std::uint64_t chunk);

// A resume record is used only when it describes exactly this download and
// the part file it speaks for is there at full length.
PartState trusted_or_fresh(const std::filesystem::path& record, const std::filesystem::path& part, const FileEntry& e,
                           std::uint64_t chunk, std::uint64_t n);

std::uint64_t done_bytes(const PartState& st);
bool any_done(const PartState& st);

// Opens the part file: kept when it holds stored parts (and then sized to
// the whole file), else emptied.
Result<std::shared_ptr<platform::File>> open_part_file(const std::filesystem::path& part, bool chunked, bool keep,
                                                       std::uint64_t size);

// Parts of one file reach its resume record in batches. A fetched part
// waits in `fetched` until one fdatasync of the part file covers it; only
// then does the record call it stored. One thread at a time syncs and saves
// while the others go on fetching; that thread also saves the parts that
// arrive meanwhile before it lets go, so none is left waiting when their
// file fails or the download pauses.
struct PartCommits {
    std::vector<std::uint64_t> fetched;
    bool busy = false;   // a thread is syncing the file and saving the record
    bool closed = false; // no more saves: the file is being finished, or a save failed
    std::condition_variable idle;
};

// Called with `lock` held on the mutex that guards `c` and `state`; the
// lock is let go during the disk work. Returns at once when another thread
// is saving: that thread takes the parts waiting here too. After a failed
// save the record claims nothing more: a second fdatasync can succeed for
// data that never reached the disk, so those parts are fetched again.
Status commit_parts(std::unique_lock<std::mutex>& lock, PartCommits& c, PartState& state,
                    const std::filesystem::path& record, platform::File& file);

// No record save may land after the file was renamed into place and its
// record removed: waits for the one under way, then refuses new ones.
void close_commits(std::unique_lock<std::mutex>& lock, PartCommits& c);

} // namespace bm

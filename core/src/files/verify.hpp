#pragma once
// Which game files on disk match the manifest: SHA-256 in 1 MiB reads on a
// few worker threads, with a per-folder cache so unchanged files are not read.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "files/folder_records.hpp"
#include "platform/file.hpp"
#include "server/manifest.hpp"

namespace bm {

inline constexpr std::size_t kHashBufferBytes = 1'048'576;
inline constexpr unsigned kVerifyWorkers = 4;

struct FileIssue {
    enum class Kind { Missing, SizeMismatch, HashMismatch };
    Kind kind = Kind::Missing;
    std::uint64_t expected = 0; // SizeMismatch: manifest size
    std::uint64_t actual = 0;   // SizeMismatch: size on disk

    // "Missing", "SizeMismatch { expected: 10, actual: 7 }", "HashMismatch".
    std::string text() const;
    bool operator==(const FileIssue&) const = default;
};

struct CheckOutcome {
    std::vector<std::pair<std::string, FileIssue>> issues; // sorted by path
    std::uint64_t total_files = 0;
    std::uint64_t hashed_bytes = 0; // on-disk sizes of files hashed to the end
};

// files checked, files in the manifest, bytes hashed, bytes checked (manifest sizes).
using CheckProgressFn = std::function<void(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t)>;

std::filesystem::path verify_cache_path(const std::filesystem::path& game_dir);

// Makes the launcher's own folders `rel` (below ".quillane") inside the game
// folder. A link planted at one of their names is replaced by a real folder,
// as at the launcher's other own names, never followed: the verify cache and
// the files moved aside stay inside the game folder.
Status make_own_dirs(const std::filesystem::path& game_dir, const std::filesystem::path& rel);

// Never fails: a missing or damaged cache is an empty one.
VerifyCache load_verify_cache(const std::filesystem::path& game_dir);
// Makes the files of new entries durable before the cache is written: the
// barrier behind every file it vouches for. Writes nothing when the file
// already holds the same entries and release.
Status save_verify_cache(const VerifyCache& cache, const std::filesystem::path& game_dir);

// Records the file's current size and time with `sha256`; does nothing when
// the path is refused or the file cannot be read.
void update_cache_entry(VerifyCache& cache, const std::filesystem::path& game_dir, std::string_view rel_path,
                        std::string_view sha256);
bool cache_entry_matches(const VerifyCache& cache, std::string_view rel_path, const platform::FileAttrs& attrs,
                         std::string_view sha256);

// Lower-case hex SHA-256 of bytes in memory.
std::string sha256_hex(std::string_view bytes);
Result<std::string> sha256_file(const std::filesystem::path& p);
// Tests `cancel` before every read; CoreError::Cancelled when seen set.
Result<std::string> sha256_file_cancellable(const std::filesystem::path& p, const std::atomic<bool>& cancel);

// Checks every manifest file on `workers` threads. `full` ignores the cache.
// New hashes go into `cache` and entries of paths outside the manifest are
// pruned, also when the check ends with an error or a cancellation.
Result<CheckOutcome> check_files(const std::filesystem::path& game_dir, const Manifest& manifest, VerifyCache& cache,
                                 bool full, unsigned workers, const CheckProgressFn& progress,
                                 const std::atomic<bool>& cancel);

} // namespace bm

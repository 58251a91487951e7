#pragma once
// Copying an existing game folder into a launcher-managed installation: the
// skip rules, the scan of the source, the plan shown before a copy (space,
// running game) and the copy engine itself, which copies largest files first
// on a few threads through partial files, hashes what it copies into the
// target's verify cache, resumes an interrupted copy and counts the result
// before it marks the target as managed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "files/folder_records.hpp"
#include "folders/game_folder.hpp"
#include "folders/targets.hpp"

namespace bm {

struct CopyOptions {
    std::optional<std::uint64_t> free_override; // free space to assume instead of asking
    std::chrono::milliseconds progress_interval{200};
    unsigned workers = 4; // 0 means 1
    std::uint64_t margin_bytes = kSpaceMarginBytes;
    bool skip_running_check = false;
    std::string game_exe{GAME_EXE_NAME}; // the executable whose process counts as the game running
};

struct ScannedFile {
    std::string rel;           // '/'-joined, as the filesystem spells the names
    std::uint64_t size = 0;    // bytes
    std::int64_t modified = 0; // last write, nanoseconds since 1970
};

struct CopyScan {
    std::vector<ScannedFile> files; // by rel, ascending bytes
    std::vector<std::string> dirs;  // ascending bytes
    std::uint64_t total_bytes = 0;
};

struct CopyJobPlan {
    std::optional<std::uint64_t> free_bytes;
    std::optional<CloneError> problem;
    std::uint64_t need_bytes = 0;
    CopyScan scan;
    TargetState state = TargetState::Fresh;
};

// Logs, crash dumps, the launcher's own folder and files, partial files.
bool skip_in_copy(std::string_view rel);
// Walks the source (links neither copied nor followed). At the top of a
// drive root only the game's own folders and files are taken.
Result<CopyScan> scan_copy_source(const std::filesystem::path& source, bool source_is_drive_root);
// The target holds a regular file of the same size whose last write lies
// within 2 s of the source's.
bool already_copied(const GameFolder& target, const ScannedFile& file);
Result<CopyJobPlan> plan_copy(const std::filesystem::path& source, const GameFolder& target,
                              const CopyOptions& options);
// plan_copy, with the plan's problem turned into the failure.
Result<std::pair<CopyScan, TargetState>> prepare_copy(const std::filesystem::path& source, const GameFolder& target,
                                                      const CopyOptions& options);

// The payload of the page's "copy-progress" event.
struct CopyProgress {
    std::uint64_t copied = 0;
    std::uint64_t total = 0;
    std::uint64_t files_done = 0;
    std::uint64_t files_total = 0;
    std::optional<std::string> file;
    std::uint64_t bytes_per_sec = 0;
    std::optional<std::uint64_t> eta_secs;
};
// May be called from several copy threads at once.
using CopyProgressFn = std::function<void(const CopyProgress&)>;

// Bytes copied per step (cancel and progress are looked at between steps),
// and the read-back buffer of the digest, small enough to stay in the CPU cache.
inline constexpr std::size_t kCopyStepBytes = 8'388'608;
inline constexpr std::size_t kHashReadBytes = 262'144;
inline constexpr std::string_view kPartSuffix = ".quillane-part";

// The copying marker's copy form, as written (indented, members sorted).
Result<std::string> copy_marker_json(const std::filesystem::path& source, std::uint64_t started_at);

// Copies `source` into `target` and returns the ManagedInfo written there
// (or the one already there when the target is a managed installation).
Result<ManagedInfo> copy_game(const std::filesystem::path& source, const GameFolder& target, const CopyOptions& options,
                              const CopyProgressFn& progress, const std::atomic<bool>& cancel);

} // namespace bm

#pragma once
// Where the game keeps its logs, the patch component's log of one launch,
// and the UTC time text the launcher writes into names and reports.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace bm {

inline constexpr std::size_t kPatchLogTailBytes = 65'536;

// <local application data>/MarrowgateGame/Saved/Logs; none when there is no
// local application-data folder. Does not touch the disk.
std::optional<std::filesystem::path> game_log_dir();

// `Crashes` beside the log folder (its parent joined with Crashes; a path
// without a parent gets "..", then Crashes). Does not touch the disk.
std::filesystem::path crash_dir(const std::filesystem::path& log_dir);

// The end of a file: its last min(length, max_bytes) bytes, and whether it
// was longer. Only a regular file reached without a symbolic link at its
// last part is read. A failure is the io error with the system's message
// alone (never the path, which names the player's account).
struct TailBytes {
    std::string bytes;
    bool truncated = false;
};
Result<TailBytes> read_tail(const std::filesystem::path& p, std::uint64_t max_bytes);

// The tail of the first cl_client.log (log folder first, then the game's
// Win64 folder) whose tail contains `marker`, decoded as UTF-8 with invalid
// sequences replaced. Never fails.
std::optional<std::string> read_patch_client_log(const std::filesystem::path& game_dir,
                                                 const std::optional<std::filesystem::path>& log_dir,
                                                 std::string_view marker);

// "YYYY-MM-DD hh:mm:ss" in UTC; times before 1970 read as 1970-01-01 00:00:00.
std::string format_utc_timestamp(std::chrono::system_clock::time_point t);

} // namespace bm

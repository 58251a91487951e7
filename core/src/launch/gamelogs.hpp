#pragma once
// Where the game keeps its logs, the patch component's log of one launch,
// and the UTC time text the launcher writes into names and reports.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace bm {

inline constexpr std::size_t kPatchLogTailBytes = 65'536;

// <local application data>/MarrowgateGame/Saved/Logs; none when there is no
// local application-data folder. Does not touch the disk.
std::optional<std::filesystem::path> game_log_dir();

// The tail of the first cl_client.log (log folder first, then the game's
// Win64 folder) whose tail contains `marker`, decoded as UTF-8 with invalid
// sequences replaced. Never fails.
std::optional<std::string> read_patch_client_log(const std::filesystem::path& game_dir,
                                                 const std::optional<std::filesystem::path>& log_dir,
                                                 std::string_view marker);

// "YYYY-MM-DD hh:mm:ss" in UTC; times before 1970 read as 1970-01-01 00:00:00.
std::string format_utc_timestamp(std::chrono::system_clock::time_point t);

} // namespace bm

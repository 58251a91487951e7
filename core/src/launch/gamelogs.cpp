/*
 * Builds the paths of the game's log and crash folders, reads the end of a log file, finds the
 * patch client's log for one launch and formats UTC time. read_patch_client_log tries each
 * candidate through read_tail and keeps the first whose tail contains the marker.
 */
#include "launch/gamelogs.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/file.hpp"
#include "platform/windows_dirs.hpp"

namespace bm {

std::optional<std::filesystem::path> game_log_dir() {
    auto base = platform::local_app_data_dir();
    if (!base) return std::nullopt;
    return *base / "MarrowgateGame" / "Saved" / "Logs";
}

std::filesystem::path crash_dir(const std::filesystem::path& log_dir) {
    // A root or empty path is not shortened with parent_path: "/" gives "/../Crashes" and "" gives
    // "../Crashes".
    if (!log_dir.has_relative_path()) return log_dir / ".." / "Crashes";
    return log_dir.parent_path() / "Crashes";
}

Result<TailBytes> read_tail(const std::filesystem::path& p, std::uint64_t max_bytes) {
    const auto system_message = [](const CoreError& e) { return CoreError::io(e.system_message()); };
    auto file = platform::File::open(p, platform::File::Mode::ReadNoFollow);
    if (!file) return fail(system_message(file.error()));
    const auto length = file->size();
    if (!length) return fail(system_message(length.error()));
    const std::uint64_t take = std::min(*length, max_bytes);
    TailBytes out;
    out.truncated = *length > max_bytes;
    out.bytes.resize(static_cast<std::size_t>(take));
    std::uint64_t got = 0;
    while (got < take) {
        // Reads from offset length - take + got. A 100000-byte file with max_bytes 65536 is read
        // from byte 34464 to its end, in as many calls as read_at needs.
        auto n = file->read_at(out.bytes.data() + got, static_cast<std::size_t>(take - got), *length - take + got);
        if (!n) return fail(system_message(n.error()));
        if (*n == 0) break; // the file shrank meanwhile: what is there
        got += *n;
    }
    out.bytes.resize(static_cast<std::size_t>(got));
    return out;
}

std::optional<std::string> read_patch_client_log(const std::filesystem::path& game_dir,
                                                 const std::optional<std::filesystem::path>& log_dir,
                                                 std::string_view marker) {
    std::vector<std::filesystem::path> candidates;
    if (log_dir) candidates.push_back(*log_dir / "cl_client.log");
    candidates.push_back(game_dir / "MarrowgateGame" / "Binaries" / "Win64" / "cl_client.log");
    for (const auto& c : candidates) {
        auto tail = read_tail(c, kPatchLogTailBytes);
        // A candidate that is missing or unreadable is skipped, not reported.
        if (!tail) continue;
        auto text = replace_invalid_utf8(tail->bytes);
        if (text.find(marker) != std::string::npos) return text;
    }
    return std::nullopt;
}

std::string format_utc_timestamp(std::chrono::system_clock::time_point t) {
    const auto since = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    const std::uint64_t secs = since < 0 ? 0 : static_cast<std::uint64_t>(since);
    const std::uint64_t days = secs / 86'400;
    const std::uint64_t sod = secs % 86'400;

    // Civil date from a day count (proleptic Gregorian, eras of 400 years).
    const std::uint64_t z = days + 719'468;
    // Worked for t at the epoch: days 0, z 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10.
    // That gives day 1, month 1 and year 369 + 1600 + 1 = 1970.
    const std::uint64_t era = z / 146'097;
    const std::uint64_t doe = z - era * 146'097;
    const std::uint64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
    const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::uint64_t mp = (5 * doy + 2) / 153;
    const std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March, so 10 and 11 are January and February, which belong to the
    // following year.
    const std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::uint64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", year, month, day, sod / 3'600, (sod % 3'600) / 60,
                       sod % 60);
}

} // namespace bm

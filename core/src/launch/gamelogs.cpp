#include "launch/gamelogs.hpp"

#include <cstdint>
#include <fstream>

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/fs.hpp"
#include "platform/windows_dirs.hpp"

namespace bm {

std::optional<std::filesystem::path> game_log_dir() {
    auto base = platform::local_app_data_dir();
    if (!base) return std::nullopt;
    return *base / "MarrowgateGame" / "Saved" / "Logs";
}

namespace {

std::optional<std::string> read_tail(const std::filesystem::path& p, std::size_t max_bytes) {
    if (platform::fs_fault(platform::FsOp::Open, p) != 0) return std::nullopt;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(p, ec)) return std::nullopt;
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    in.seekg(0, std::ios::end);
    const auto end = static_cast<std::int64_t>(in.tellg());
    if (end < 0) return std::nullopt;
    const auto start = end > static_cast<std::int64_t>(max_bytes) ? end - static_cast<std::int64_t>(max_bytes) : 0;
    in.seekg(start, std::ios::beg);
    std::string buf(static_cast<std::size_t>(end - start), '\0');
    if (platform::fs_fault(platform::FsOp::Read, p) != 0) return std::nullopt;
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.bad()) return std::nullopt;
    buf.resize(static_cast<std::size_t>(in.gcount()));
    return buf;
}

} // namespace

std::optional<std::string> read_patch_client_log(const std::filesystem::path& game_dir,
                                                 const std::optional<std::filesystem::path>& log_dir,
                                                 std::string_view marker) {
    std::vector<std::filesystem::path> candidates;
    if (log_dir) candidates.push_back(*log_dir / "cl_client.log");
    candidates.push_back(game_dir / "MarrowgateGame" / "Binaries" / "Win64" / "cl_client.log");
    for (const auto& c : candidates) {
        auto tail = read_tail(c, kPatchLogTailBytes);
        if (!tail) continue;
        auto text = replace_invalid_utf8(*tail);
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
    const std::uint64_t era = z / 146'097;
    const std::uint64_t doe = z - era * 146'097;
    const std::uint64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
    const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::uint64_t mp = (5 * doy + 2) / 153;
    const std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::uint64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", year, month, day, sod / 3'600, (sod % 3'600) / 60,
                       sod % 60);
}

} // namespace bm

/*
 * Locates the game's GameUserSettings.ini beside its log folder, reads the Version= entry and
 * decides whether the file will cost the player their settings. It can also move the file aside as
 * a backup. check_game_settings collects size, write time and the read-only flag, then reads the
 * text and hands it to parse_settings_version. fix_game_settings clears the read-only flag before
 * renaming the file to a timestamped name that nothing occupies.
 */
#include "launch/game_settings.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "launch/gamelogs.hpp"
#include "platform/fs.hpp"
#include "platform/windows_dirs.hpp"
#include "server/api_records.hpp"

namespace bm {

namespace {

std::optional<std::uint32_t> parse_u32(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        // Tested after each digit, so the 64-bit sum stays far from overflow and "4294967296"
        // fails on its final digit. "+7" and "007" both give 7.
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

std::uint64_t mtime_ns(const std::filesystem::file_time_type& t) {
    const auto sys = std::chrono::file_clock::to_sys(t);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count();
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

} // namespace

std::filesystem::path settings_ini_path(const std::filesystem::path& saved_dir) {
    return saved_dir / "Config" / "WindowsClient" / "GameUserSettings.ini";
}

std::optional<std::filesystem::path> game_settings_path() {
    auto logs = game_log_dir();
    if (!logs) return std::nullopt;
    // The log folder's parent is Saved, so the result is
    // Saved/Config/WindowsClient/GameUserSettings.ini.
    return settings_ini_path(logs->parent_path());
}

std::optional<std::uint32_t> parse_settings_version(std::string_view text) {
    bool counting = false;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        line = trim_white_space(line);
        if (line.empty()) continue;
        // Each header line turns counting on or off, so a Version= under any other section is
        // ignored.
        if (line.starts_with('[')) {
            counting = line.find("MarrowgateUserSettings") != std::string_view::npos ||
                       line.find("GameUserSettings") != std::string_view::npos;
            continue;
        }
        // substr(8) skips the eight characters of "Version=". The first such line ends the search
        // even when its value fails to parse.
        if (counting && line.starts_with("Version=")) return parse_u32(trim_white_space(line.substr(8)));
    }
    return std::nullopt;
}

std::optional<GameSettingsIssue> check_game_settings(const std::filesystem::path& path) {
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(st) || std::filesystem::is_directory(st)) return std::nullopt;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return std::nullopt;
    const auto mtime = std::filesystem::last_write_time(path, ec);
    if (ec) return std::nullopt;
    const auto readonly = platform::is_read_only(path);
    if (!readonly) return std::nullopt;

    auto text = platform::read_file(path);
    if (!text || !is_valid_utf8(*text)) return std::nullopt;

    const auto version = parse_settings_version(*text);
    // Reported when the file is read-only, or when it names a version other than
    // EXPECTED_SETTINGS_VERSION. A writable file without Version= is left alone.
    if (!*readonly && (!version || *version == EXPECTED_SETTINGS_VERSION)) return std::nullopt;
    return GameSettingsIssue{
        .path = path, .token = fmt::format("{}-{}", size, mtime_ns(mtime)), .version = version, .readonly = *readonly};
}

Result<std::filesystem::path> fix_game_settings(const std::filesystem::path& path,
                                                std::chrono::system_clock::time_point now) {
    auto readonly = platform::is_read_only(path);
    if (!readonly) return fail(std::move(readonly.error()));
    if (*readonly) {
        if (auto st = platform::clear_read_only(path); !st) return fail(std::move(st.error()));
    }

    std::string stamp;
    // Drops ':' and '-' and turns the single space into '-', so "YYYY-MM-DD hh:mm:ss" gives
    // "YYYYMMDD-hhmmss".
    for (char c : format_utc_timestamp(now)) {
        if (c == ':' || c == '-') continue;
        stamp.push_back(c == ' ' ? '-' : c);
    }
    const std::string name =
        path.has_filename() ? replace_invalid_utf8(path.filename().string()) : std::string("GameUserSettings.ini");

    auto taken = [](const std::filesystem::path& p) {
        std::error_code ec;
        const auto st = std::filesystem::symlink_status(p, ec);
        return !ec && st.type() != std::filesystem::file_type::not_found;
    };
    auto backup = path.parent_path() / fmt::format("{}.bak-{}", name, stamp);
    // Numbering starts at 2, and a status error counts as a free name.
    for (unsigned n = 2; taken(backup); ++n)
        backup = path.parent_path() / fmt::format("{}.bak-{}-{}", name, stamp, n);

    if (auto st = platform::rename_no_replace(path, backup); !st) return fail(std::move(st.error()));
    return backup;
}

} // namespace bm

/*
 * Finds the game's GameUserSettings.ini, reads its Version= entry, decides whether the file needs
 * attention and moves it aside as a backup. check_game_settings gathers the file's size, write
 * time and read-only flag, then reads the text and passes it to parse_settings_version. That
 * parser trims each line with a UTF-8 aware trim built on decode_at and is_white_space.
 * fix_game_settings clears the read-only flag before renaming the file to a timestamped name that
 * nothing occupies.
 */
#include "game_settings.hpp"

#include <fmt/format.h>

#include "gamelogs.hpp"
#include "platform/fs.hpp"
#include "platform/windows_dirs.hpp"
#include "text.hpp"

namespace bm {

namespace {

// Decodes one code point of valid UTF-8 at `i` (forwards) or ending at `i`
// (backwards); the text is known to be valid.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        len = 1;
        return c;
    }
    len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    // The lead byte keeps its low 7 - len bits: mask 0x1F for two bytes, 0x0F for three and 0x07
    // for four. Each continuation byte then adds 6 bits.
    char32_t cp = c & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k)
        cp = (cp << 6) | (s[i + k] & 0x3F);
    return cp;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view s) {
    while (!s.empty()) {
        std::size_t len = 0;
        if (!is_white_space(decode_at(s, 0, len))) break;
        s.remove_prefix(len);
    }
    while (!s.empty()) {
        std::size_t start = s.size() - 1;
        // Steps back over continuation bytes (10xxxxxx) to the lead byte of the last code point.
        // For "a" followed by U+00A0 (C2 A0), start moves from 2 to 1, and both bytes are removed.
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
            --start;
        std::size_t len = 0;
        if (!is_white_space(decode_at(s, start, len))) break;
        s.remove_suffix(s.size() - start);
    }
    return s;
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so the 64-bit value cannot overflow and "4294967296" is
        // rejected at its last digit. Leading zeros are accepted.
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
    return settings_ini_path(logs->parent_path());
}

std::optional<std::uint32_t> parse_settings_version(std::string_view text) {
    bool counting = false;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        line = trim(line);
        if (line.empty()) continue;
        // Every section header resets counting, so Version= is taken only inside a section whose
        // header mentions either name. A trailing CR is already gone, because trim treats 0x0D as
        // white space.
        if (line.starts_with('[')) {
            counting = line.find("MarrowgateUserSettings") != std::string_view::npos ||
                       line.find("GameUserSettings") != std::string_view::npos;
            continue;
        }
        // The first matching line decides: an unparsable value gives none, and later lines are not
        // examined.
        if (counting && line.starts_with("Version=")) return parse_u32(trim(line.substr(8)));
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
    // A writable file is reported only when a version was found and it differs from
    // EXPECTED_SETTINGS_VERSION. A read-only file is reported whether or not it has a version.
    if (!*readonly && (!version || *version == EXPECTED_SETTINGS_VERSION)) return std::nullopt;
    // The token changes whenever the size or the write time does; a 2048-byte file gives "2048-"
    // followed by its write time in nanoseconds.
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
    // Drops ':' and '-' and turns the space into '-', so "YYYY-MM-DD hh:mm:ss" becomes
    // "YYYYMMDD-hhmmss".
    for (char c : format_utc_timestamp(now)) {
        if (c == ':' || c == '-') continue;
        stamp.push_back(c == ' ' ? '-' : c);
    }
    const std::string name =
        path.has_filename() ? replace_invalid_utf8(path.filename().string()) : std::string("GameUserSettings.ini");

    // symlink_status sees a dangling link as taken. Any status error counts as a free name.
    auto taken = [](const std::filesystem::path& p) {
        std::error_code ec;
        const auto st = std::filesystem::symlink_status(p, ec);
        return !ec && st.type() != std::filesystem::file_type::not_found;
    };
    auto backup = path.parent_path() / fmt::format("{}.bak-{}", name, stamp);
    // Suffixes start at 2, so a second backup within the same second is named
    // "<name>.bak-<stamp>-2".
    for (unsigned n = 2; taken(backup); ++n)
        backup = path.parent_path() / fmt::format("{}.bak-{}-{}", name, stamp, n);

    if (auto st = platform::rename_no_replace(path, backup); !st) return fail(std::move(st.error()));
    return backup;
}

} // namespace bm

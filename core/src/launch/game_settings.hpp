#pragma once
// The game's GameUserSettings.ini: whether the game would throw the player's
// settings away at its next start (read-only file, or written by another game
// version), a token that remembers a dismissal until the file changes, and
// the backup that lets the game write a fresh file.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace bm {

inline constexpr std::uint32_t EXPECTED_SETTINGS_VERSION = 26;

struct GameSettingsIssue {
    std::filesystem::path path;
    std::string token; // "<size>-<mtime ns>"
    std::optional<std::uint32_t> version;
    bool readonly = false;
};

std::optional<std::filesystem::path> game_settings_path();
std::filesystem::path settings_ini_path(const std::filesystem::path& saved_dir);
std::optional<std::uint32_t> parse_settings_version(std::string_view text);
// None when there is nothing to report, including every file that cannot be
// read: a check never stands between the player and the game.
std::optional<GameSettingsIssue> check_game_settings(const std::filesystem::path& path);
// Renames the file to "<name>.bak-YYYYMMDD-hhmmss" (UTC, "-2", "-3"… when
// taken) and answers the backup's path.
Result<std::filesystem::path>
fix_game_settings(const std::filesystem::path& path,
                  std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

} // namespace bm

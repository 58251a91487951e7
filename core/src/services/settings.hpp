#pragma once
// The player's choices that survive a restart: settings.json in the data
// folder.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"

namespace bm {

struct Settings {
    std::optional<std::filesystem::path> game_dir;
    std::optional<std::filesystem::path> install_dir;
    std::optional<std::string> settings_dismissed;
};

// A missing or unusable file reads as all absent; never fails.
Settings load_settings(const std::filesystem::path& path);
// As load_settings, but a file that is there and could not be read (a disk
// error, a refused open) is that error: for a caller that must not take a
// failed read for a first start.
Result<Settings> read_settings(const std::filesystem::path& path);
// Replaces the file whole through `settings.json.tmp`, its new name flushed
// to disk.
Status save_settings(const Settings& settings, const std::filesystem::path& path);
// The way to change some choices and keep the rest: reads the file, applies
// `change` and saves the record whole, with no other writer of this process
// in between (whose change would otherwise be saved over). A file that is
// there and cannot be read is that error and stays as it was: the choices
// it holds are never saved as absent.
Status update_settings(const std::filesystem::path& path, const std::function<void(Settings&)>& change);

} // namespace bm

template <> struct bm::json::Record<bm::Settings> {
    static constexpr std::string_view name = "Settings";
    static constexpr auto fields = std::tuple{
        optional("game_dir", &Settings::game_dir),
        optional("install_dir", &Settings::install_dir),
        optional("settings_dismissed", &Settings::settings_dismissed),
    };
};

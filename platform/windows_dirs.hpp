#pragma once
// The Windows folders the game and its prerequisites are looked up in.
//
// Windows notion              -> here
// %SystemRoot% / %windir%     -> the variables when set, else the Wine
//                                prefix's drive_c/windows ($WINEPREFIX, else ~/.wine)
// <windows>\System32          -> System32, or Wine's lower-case system32
// %LOCALAPPDATA%              -> the variable when set, else the Wine prefix's
//                                drive_c/users/$USER/AppData/Local (only when
//                                that prefix exists: no Wine, no game data)
// read-only file attribute    -> the owner's write bit
// <windows>\System32\drivers\etc\hosts -> that file under %SystemRoot% when
//                                set, else /etc/hosts (what the resolver reads)

#include <filesystem>
#include <optional>

#include "base/error.hpp"

namespace bm::platform {

std::filesystem::path windows_dir();
std::filesystem::path windows_system_dir();
std::optional<std::filesystem::path> local_app_data_dir();
std::filesystem::path hosts_file();

// Fails when the file's attributes cannot be read.
Result<bool> is_read_only(const std::filesystem::path& p);
// Clears the read-only attribute, keeping the others.
Status clear_read_only(const std::filesystem::path& p);

} // namespace bm::platform

namespace bm::platform {

// Renames like Windows' MoveFile: fails when something already exists at
// the target instead of replacing it.
Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

} // namespace bm::platform

#pragma once
// Where the launcher's files live on this system.
//
// Windows notion            -> here
// roaming app-data folder   -> $XDG_DATA_HOME, else $HOME/.local/share
// executable path           -> readlink /proc/self/exe
// AppUserModelID            -> program name / WM class (set by the shell)

#include <filesystem>

#include "base/error.hpp"

namespace bm::platform {

inline constexpr const char* kAppIdentifier = "cn.brightmere.launcher";

// The per-user data folder joined with the application identifier (only
// resolved: see ensure_private_dir).
Result<std::filesystem::path> data_dir();
// Creates `dir` (and its missing parents) readable by the player alone
// (0700), or narrows it to that when it exists wider and is the player's.
// Failures are left to show where a file inside cannot be written.
void ensure_private_dir(const std::filesystem::path& dir);
// The running executable, when it can be determined.
Result<std::filesystem::path> executable_path();

} // namespace bm::platform

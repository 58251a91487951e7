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

// The per-user data folder joined with the application identifier.
Result<std::filesystem::path> data_dir();
// The running executable, when it can be determined.
Result<std::filesystem::path> executable_path();

} // namespace bm::platform

#pragma once
// Uninstalling: the size shown before, and the job that deletes a managed
// installation.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error.hpp"
#include "folders/game_folder.hpp"
#include "folders/markers.hpp"

namespace bm {

// Sum of file lengths below the folder, links neither followed nor counted,
// unreadable parts skipped.
std::uint64_t uninstall_size(const GameFolder& folder);

// Deletes a folder the launcher made (check_uninstall, right before the
// delete) through delete_folder_crash_safe: links inside are
// deleted, never followed; a delete that fails leaves what remains under the
// folder's name with its markers, for the next uninstall; one cut short by a
// crash is finished by discovery. Runs on one blocking worker under the busy
// guard.
Status uninstall_game_dir(const GameFolder& folder, bool skip_running_check, std::string_view game_exe = GAME_EXE_NAME);

} // namespace bm

#pragma once
// Where the launcher may put a game folder and which folders it may delete:
// the refusals that keep copy, move, install and uninstall away from system
// folders, from the inside of an installation and from folders holding other
// files; the verdict on a target (fresh, resumable, managed); the naming rule
// of installation folders; and whether the game runs.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "folders/game_folder.hpp"
#include "folders/markers.hpp"
#include "folders/paths.hpp"

namespace bm {

enum class TargetState { Fresh, Resumable, Managed };
std::string_view target_state_name(TargetState s); // "Fresh", "Resumable", "Managed"

// Bytes kept free beyond what a copy or installation writes.
inline constexpr std::uint64_t kSpaceMarginBytes = 2'147'483'648ULL;

// Folders that may never hold a target (platform/volumes.hpp lists them).
std::vector<std::filesystem::path> forbidden_roots(bool allow_temp);
// forbidden_roots with QUILLANE_TESTS_ALLOW_TEMP=1 deciding allow_temp.
std::vector<std::filesystem::path> forbidden_roots();
// The target is relative, is the filesystem root, or lies inside a
// forbidden folder and not inside one of the player's places within it (a
// home under /var/home, a drive under /run/media).
bool is_forbidden_target(const GameFolder& target);

// None, or TargetNested / TargetContainsSource.
std::optional<CloneError> check_nesting(const std::filesystem::path& source, const GameFolder& target,
                                        bool source_is_drive_root);
// An ancestor of the path holds (or is being filled with) an installation.
bool inside_game_tree(const GameFolder& folder);

// Managed marker: Managed; copying marker: Resumable; missing or empty: Fresh;
// anything else (also a folder that cannot be listed): TARGET_FOREIGN.
std::expected<TargetState, CloneError> target_verdict(const GameFolder& target);

std::expected<TargetState, CloneError> check_copy_target(const std::filesystem::path& source, const GameFolder& target);
std::expected<TargetState, CloneError> check_install_target(const GameFolder& target);
// Fresh; Resumable when the target's copying marker names this very source
// folder; Managed only when the target is the finished copy of it (a move
// whose delete did not happen).
std::expected<TargetState, CloneError> check_move_target(const GameFolder& source, const GameFolder& target);
// The target is a managed installation whose marker records `source` as the
// folder it was copied from.
bool is_finished_copy_of(const GameFolder& target, const std::filesystem::path& source);
// A folder the launcher may delete: a marker, an installation folder name,
// a parent, and (unless skipped) the game not running.
// `game_exe` names the game's executable (tests: a fake game of their own).
std::optional<CloneError> check_uninstall(const GameFolder& folder, bool skip_running_check,
                                          std::string_view game_exe = GAME_EXE_NAME);

// `Calderine-CN`, or `Calderine-CN-` followed by digits, in any case.
bool is_install_folder_name(const std::filesystem::path& folder);
// `<chosen>/Games/Calderine-CN`, unless the chosen folder already ends in
// `Games` or `Games/Calderine-CN`.
std::filesystem::path install_dir_for(const std::filesystem::path& chosen);

// A process of the game's executable runs (a scan of /proc). Tests name
// another executable, so a fake game of their own, and no other test's, counts.
bool is_game_running(std::string_view game_exe = GAME_EXE_NAME);

} // namespace bm

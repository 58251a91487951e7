#pragma once
// The rules that keep copy, move, install and uninstall away from system
// folders, from the inside of an installation and from folders holding other
// files, and that let the launcher delete only folders it made; the test
// whether the game runs; the naming rule of installation folders; the
// copying marker's content; and the uninstall size.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "folders/markers.hpp"
#include "folders/paths.hpp"
#include "server/manifest.hpp"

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
bool is_forbidden_target(const std::filesystem::path& target);

// The canonical form of the nearest resolvable ancestor with the rest
// appended, normalised with ".." above the top dropped; the path as given
// (normalised) when nothing resolves.
std::filesystem::path canonicalize_lenient(const std::filesystem::path& p);
// a lies inside b or equals it, compared component-wise after full Unicode
// lower-casing (stricter than the case-sensitive filesystem: for refusals).
bool path_within(const std::filesystem::path& a, const std::filesystem::path& b);

// None, or TargetNested / TargetContainsSource.
std::optional<CloneError> check_nesting(const std::filesystem::path& source, const std::filesystem::path& target,
                                        bool source_is_drive_root);
// An ancestor of the path holds (or is being filled with) an installation.
bool inside_game_tree(const std::filesystem::path& p);

// Managed marker: Managed; copying marker: Resumable; missing or empty: Fresh;
// anything else (also a folder that cannot be listed): TARGET_FOREIGN.
std::expected<TargetState, CloneError> target_verdict(const std::filesystem::path& target);

std::expected<TargetState, CloneError> check_copy_target(const std::filesystem::path& source,
                                                         const std::filesystem::path& target);
std::expected<TargetState, CloneError> check_install_target(const std::filesystem::path& target);
// Fresh; Resumable when the target's copying marker names this very source
// folder; Managed only when the target is the finished copy of it (a move
// whose delete did not happen).
std::expected<TargetState, CloneError> check_move_target(const std::filesystem::path& source,
                                                         const std::filesystem::path& target);
// The target is a managed installation whose marker records `source` as the
// folder it was copied from.
bool is_finished_copy_of(const std::filesystem::path& target, const std::filesystem::path& source);
// A folder the launcher may delete: a marker, an installation folder name,
// a parent, and (unless skipped) the game not running.
// `game_exe` names the game's executable (tests: a fake game of their own).
std::optional<CloneError> check_uninstall(const std::filesystem::path& folder, bool skip_running_check,
                                          std::string_view game_exe = GAME_EXE_NAME);

bool is_install_folder_name(const std::filesystem::path& folder);
std::filesystem::path install_dir_for(const std::filesystem::path& chosen);

// Where a new installation goes by default: the installation folder on the
// search root with the most free space, counting only roots where the player
// can create that folder and one root per filesystem (the home folder standing
// for its own). On a tie the home folder wins, else the later root. With no
// such root, the installation folder under the home folder (`/` without one).
std::filesystem::path default_install_dir(const std::vector<std::filesystem::path>& roots,
                                          const std::optional<std::filesystem::path>& home);

// A process of the game's executable runs (a scan of /proc). Tests name
// another executable, so a fake game of their own, and no other test's, counts.
bool is_game_running(std::string_view game_exe = GAME_EXE_NAME);

// Both paths (or their nearest existing ancestors) lie on one filesystem.
bool same_drive(const std::filesystem::path& a, const std::filesystem::path& b);

// Sum of file lengths below the folder, links neither followed nor counted,
// unreadable parts skipped.
std::uint64_t uninstall_size(const std::filesystem::path& folder);

// What an installation would need here, shown before it starts.
struct InstallPlan {
    std::optional<std::uint64_t> free_bytes; // none when unknown
    std::filesystem::path target;
    std::optional<CloneError> problem;
    std::uint64_t total_bytes = 0; // all manifest files
    std::uint64_t need_bytes = 0;  // still to download, plus the margin
    TargetState state = TargetState::Fresh;
};

// Manifest bytes of the files that are not yet in the target at their
// manifest size (their content is not read), less the parts a paused
// download stored of them. Unsafe paths count as missing.
std::uint64_t remaining_install_bytes(const Manifest& manifest, const std::filesystem::path& target);
// Fails only when the target is refused; a running game, a place nothing can
// be written to or too little space is the plan's problem.
Result<InstallPlan> plan_install(const Manifest& manifest, const std::filesystem::path& target,
                                 std::optional<std::uint64_t> free_override, bool skip_running_check,
                                 std::string_view game_exe = GAME_EXE_NAME);

// The copying marker's two forms, as written (indented, members sorted).
Result<std::string> copy_marker_json(const std::filesystem::path& source, std::uint64_t started_at);
std::string install_marker_json(std::uint64_t started_at);

// Full Unicode lower-casing of UTF-8 text (invalid sequences replaced).
std::string lower_unicode(std::string_view s);

} // namespace bm

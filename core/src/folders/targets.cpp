/*
 * Decides where the launcher may put a game folder and which folders it may delete, working on
 * GameFolder values. Marker paths come from the folder's own join, and every refusal reports the
 * folder's text(). A target is judged in a fixed order: the forbidden-folder test, then nesting or
 * the game-tree test, then target_verdict on its markers and contents. A move additionally
 * requires the source to pass check_uninstall with the running-game test skipped.
 */
#include "folders/targets.hpp"

#include <algorithm>
#include <system_error>

#include "base/text.hpp"
#include "platform/env.hpp"
#include "platform/processes.hpp"
#include "platform/tree.hpp"
#include "platform/volumes.hpp"

namespace bm {

namespace fs = std::filesystem;

namespace {

// A source path recorded in a marker names this folder. The filesystem
// tells names apart by case, so the canonical forms must be equal as spelt.
bool names_same_folder(const fs::path& recorded, const fs::path& folder) {
    // Canonical forms are compared exactly, so spellings that differ only in case name different
    // folders here, even though path_within treats them as one.
    return canonicalize_lenient(recorded) == canonicalize_lenient(folder);
}

// The folder's last component, or empty when it has none.
std::string last_name(const fs::path& p) {
    const fs::path n = normalize_path(p);
    // A root alone has no last component, so '/' yields an empty name and fails
    // is_install_folder_name.
    if (!n.has_relative_path()) return {};
    return n.filename().native();
}

} // namespace

std::string_view target_state_name(TargetState s) {
    switch (s) {
    case TargetState::Fresh: return "Fresh";
    case TargetState::Resumable: return "Resumable";
    case TargetState::Managed: return "Managed";
    }
    // Reached only for a value outside the enum, such as one made by a cast.
    return "Fresh";
}

std::vector<fs::path> forbidden_roots(bool allow_temp) { return platform::system_dirs(allow_temp); }

std::vector<fs::path> forbidden_roots() { return forbidden_roots(platform::env_flag("QUILLANE_TESTS_ALLOW_TEMP")); }

bool is_forbidden_target(const GameFolder& target) {
    // A relative spelling would land wherever the launcher happens to run.
    if (!target.path().is_absolute()) return true;
    // A target that does not exist yet is judged by where its nearest existing ancestor resolves,
    // links included.
    const fs::path t = canonicalize_lenient(target.path());
    if (t.has_root_directory() && !t.has_relative_path()) return true; // "/" holds everything
    std::vector<fs::path> places;
    for (const auto& p : platform::user_places_in_system_dirs())
        places.push_back(canonicalize_lenient(p));
    for (const auto& f : forbidden_roots()) {
        const fs::path forbidden = canonicalize_lenient(f);
        if (!path_within(t, forbidden)) continue;
        // A home or drive inside /var or /run is the player's; a temp folder
        // inside the home stays forbidden (the place must lie inside the tree).
        const auto players = [&](const fs::path& place) {
            // The place must contain the target and lie strictly inside the forbidden root. With
            // /var forbidden and /var/home/u a place, /var/home/u/Games is allowed while
            // /var/lib/x is refused. Every forbidden root containing the target needs such a
            // place.
            return path_within(t, place) && path_within(place, forbidden) && !path_within(forbidden, place);
        };
        if (std::none_of(places.begin(), places.end(), players)) return true;
    }
    return false;
}

std::optional<CloneError> check_nesting(const fs::path& source, const GameFolder& target, bool source_is_drive_root) {
    const fs::path s = canonicalize_lenient(source);
    const fs::path t = canonicalize_lenient(target.path());
    // A drive-root source only guards its two named subfolders, so a target elsewhere on the drive
    // passes; a target containing the root is reported as nested.
    if (source_is_drive_root) {
        if (path_within(t, s / "MarrowgateGame") || path_within(t, s / "Engine"))
            return CloneError::target_nested(target.text());
        if (path_within(s, t)) return CloneError::target_nested(target.text());
        return std::nullopt;
    }
    // Tested first, so a target equal to the source is nested rather than containing it.
    if (path_within(t, s)) return CloneError::target_nested(target.text());
    if (path_within(s, t)) return CloneError::target_contains_source(target.text());
    return std::nullopt;
}

bool inside_game_tree(const GameFolder& folder) {
    const fs::path& n = folder.path();
    fs::path a = n;
    // Starts from the parent, so the folder itself is never tested. Stops where parent_path is
    // empty or unchanged, at the top.
    for (;;) {
        const fs::path parent = a.parent_path();
        if (parent.empty() || parent == a) break;
        a = parent;
        // Drive roots are tested only for their two named subfolders, compared as spelt, and the
        // walk continues above them.
        if (is_drive_root(a)) {
            if (path_starts_with(n, a / "MarrowgateGame") || path_starts_with(n, a / "Engine")) return true;
            continue;
        }
        // The ancestors of a normalised path are normalised too.
        if (holds_game(a) || is_dir(join_pieces(a, "MarrowgateGame/Content/Paks")) ||
            is_regular(join_pieces(a, MANAGED_MARKER)) || is_regular(join_pieces(a, COPYING_MARKER)))
            return true;
    }
    return false;
}

std::expected<TargetState, CloneError> target_verdict(const GameFolder& target) {
    // Managed is tested first, so a folder carrying both markers is Managed.
    if (is_regular(target.join(MANAGED_MARKER))) return TargetState::Managed;
    if (is_regular(target.join(COPYING_MARKER))) return TargetState::Resumable;
    auto entries = platform::list_dir(target.path());
    if (entries) {
        if (entries->empty()) return TargetState::Fresh;
        return std::unexpected(CloneError::target_foreign(target.text()));
    }
    std::error_code ec;
    // symlink_status does not follow links, so only a path that truly does not exist is Fresh; a
    // dangling link or an unlistable folder is foreign.
    if (!fs::exists(fs::symlink_status(target.path(), ec)) && ec == std::errc::no_such_file_or_directory)
        return TargetState::Fresh;
    return std::unexpected(CloneError::target_foreign(target.text()));
}

std::expected<TargetState, CloneError> check_copy_target(const fs::path& source, const GameFolder& target) {
    if (is_forbidden_target(target)) return std::unexpected(CloneError::forbidden_dir(target.text()));
    if (auto e = check_nesting(source, target, is_drive_root(source))) return std::unexpected(std::move(*e));
    return target_verdict(target);
}

std::expected<TargetState, CloneError> check_install_target(const GameFolder& target) {
    if (is_forbidden_target(target)) return std::unexpected(CloneError::forbidden_dir(target.text()));
    if (inside_game_tree(target)) return std::unexpected(CloneError::target_nested(target.text()));
    return target_verdict(target);
}

std::expected<TargetState, CloneError> check_move_target(const GameFolder& source, const GameFolder& target) {
    // A move ends by deleting its source, so the source must be deletable; the running-game test
    // is skipped.
    if (auto e = check_uninstall(source, true)) return std::unexpected(std::move(*e));
    if (is_forbidden_target(target)) return std::unexpected(CloneError::forbidden_dir(target.text()));
    // check_copy_target does not look for an enclosing installation, so this test is added here;
    // the forbidden test then runs a second time inside it.
    if (inside_game_tree(target)) return std::unexpected(CloneError::target_nested(target.text()));
    auto state = check_copy_target(source.path(), target);
    if (!state) return state;
    if (*state == TargetState::Fresh) return TargetState::Fresh;
    // A finished copy of this very folder: a move cut short before its
    // delete goes on with the delete.
    if (*state == TargetState::Managed)
        return is_finished_copy_of(target, source.path()) ? std::expected<TargetState, CloneError>(TargetState::Managed)
                                                          : std::unexpected(CloneError::target_foreign(target.text()));
    // Resume only a copy of this very folder.
    if (const auto copied = read_copying_source(target.path()); copied && names_same_folder(*copied, source.path()))
        return TargetState::Resumable;
    // Reached when the copying marker is unreadable or names a different folder.
    return std::unexpected(CloneError::target_foreign(target.text()));
}

bool is_finished_copy_of(const GameFolder& target, const fs::path& source) {
    // A managed folder whose info is unreadable or records no source never counts as a finished
    // copy.
    if (!is_managed_game_dir(target.path())) return false;
    const auto info = read_managed_info(target.path());
    return info && info->source && names_same_folder(*info->source, source);
}

std::optional<CloneError> check_uninstall(const GameFolder& folder, bool skip_running_check,
                                          std::string_view game_exe) {
    // Either marker suffices, so an interrupted copy can also be deleted.
    if (!is_regular(folder.join(MANAGED_MARKER)) && !is_regular(folder.join(COPYING_MARKER)))
        return CloneError::not_managed(folder.text());
    const fs::path& n = folder.path();
    const fs::path parent = n.parent_path();
    // The name rule and a real parent keep a root or an unrelated folder from being deleted. The
    // running test comes last, so it is reported only for folders that pass both.
    if (is_install_folder_name(n) && !parent.empty() && parent != n) {
        if (!skip_running_check && is_game_running(game_exe)) return CloneError::game_running();
        return std::nullopt;
    }
    return CloneError::unsafe_dir(folder.text());
}

bool is_install_folder_name(const fs::path& folder) {
    const std::string name = replace_invalid_utf8(last_name(folder));
    if (name.empty()) return false;
    if (iequal_ascii(name, INSTALL_DIR_NAME)) return true;
    const std::string lower = lower_unicode(name);
    const std::string prefix = lower_unicode(INSTALL_DIR_NAME) + "-";
    // After the hyphen, one or more ASCII digits must follow: '<INSTALL_DIR_NAME>-2' passes, while
    // a bare trailing hyphen or '-2b' does not.
    if (!lower.starts_with(prefix) || lower.size() == prefix.size()) return false;
    for (std::size_t i = prefix.size(); i < lower.size(); ++i)
        if (lower[i] < '0' || lower[i] > '9') return false;
    return true;
}

fs::path install_dir_for(const fs::path& chosen) {
    fs::path p = normalize_path(chosen);
    const std::string name = last_name(p);
    const std::string parent_name = p.has_relative_path() ? last_name(p.parent_path()) : std::string();
    // Name matches ignore ASCII case. /mnt/d gives /mnt/d/Games/INSTALL_DIR_NAME, /mnt/d/games
    // gets only the install name appended, and a path already ending in Games/INSTALL_DIR_NAME is
    // kept as is.
    if (iequal_ascii(name, INSTALL_DIR_NAME) && iequal_ascii(parent_name, "Games")) return p;
    if (iequal_ascii(name, "Games")) return p / std::string(INSTALL_DIR_NAME);
    return p / "Games" / std::string(INSTALL_DIR_NAME);
}

bool is_game_running(std::string_view game_exe) { return platform::process_running(game_exe); }

} // namespace bm

/*
 * Decides whether the launcher may copy, move or install a game into a folder or delete one, and
 * works out installation sizes. Paths are first resolved by canonicalize_lenient, which also works
 * for folders not yet created. They are then compared case-insensitively by path_within, so
 * refusals lean towards refusing. Target checks run in a fixed order: the forbidden-folder test,
 * then nesting or the game-tree test, then target_verdict on markers and contents.
 * check_move_target also requires the source to pass check_uninstall, and plan_install adds the
 * bytes still to fetch, free space and a running-game test to check_install_target.
 */
#include "folders/rules.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <system_error>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "files/download.hpp"
#include "folders/discovery.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/processes.hpp"
#include "platform/tree.hpp"
#include "platform/volumes.hpp"

namespace bm {

namespace fs = std::filesystem;

namespace {

// The comparison text of path_within: invalid UTF-8 replaced, lower-cased.
fs::path comparison_form(const fs::path& p) { return fs::path(lower_unicode(p.native())); }

// A source path recorded in a marker names this folder. The filesystem
// tells names apart by case, so the canonical forms must be equal as spelt.
bool names_same_folder(const fs::path& recorded, const fs::path& folder) {
    // Both sides are resolved the same way, links and missing tails included, then compared
    // exactly. Unlike path_within, '/a/Game' and '/a/game' differ here.
    return canonicalize_lenient(recorded) == canonicalize_lenient(folder);
}

// The folder's last component, or empty when it has none.
std::string last_name(const fs::path& p) {
    const fs::path n = normalize_path(p);
    // A bare root such as '/' has no relative part and yields an empty name.
    if (!n.has_relative_path()) return {};
    return n.filename().native();
}

} // namespace

// Invalid bytes are replaced before lower-casing, so the case mapping always sees well-formed
// UTF-8.
std::string lower_unicode(std::string_view s) { return to_lower_full(replace_invalid_utf8(s)); }

std::string_view target_state_name(TargetState s) {
    switch (s) {
    case TargetState::Fresh: return "Fresh";
    case TargetState::Resumable: return "Resumable";
    case TargetState::Managed: return "Managed";
    }
    // Reached only for a value outside the three enumerators, such as one made by a cast.
    return "Fresh";
}

std::vector<fs::path> forbidden_roots(bool allow_temp) { return platform::system_dirs(allow_temp); }

std::vector<fs::path> forbidden_roots() { return forbidden_roots(platform::env_flag("QUILLANE_TESTS_ALLOW_TEMP")); }

bool is_forbidden_target(const fs::path& target) {
    // A relative spelling would land wherever the launcher happens to run.
    if (!target.is_absolute()) return true;
    // A target that does not exist yet is judged by where its nearest existing ancestor really
    // resolves.
    const fs::path t = canonicalize_lenient(target);
    if (t.has_root_directory() && !t.has_relative_path()) return true; // "/" holds everything
    std::vector<fs::path> places;
    for (const auto& p : platform::user_places_in_system_dirs())
        places.push_back(canonicalize_lenient(p));
    // Every forbidden root that contains the target must be excused by a player place; the first
    // one that is not refuses the target.
    for (const auto& f : forbidden_roots()) {
        const fs::path forbidden = canonicalize_lenient(f);
        if (!path_within(t, forbidden)) continue;
        // A home or drive inside /var or /run is the player's; a temp folder
        // inside the home stays forbidden (the place must lie inside the tree).
        const auto players = [&](const fs::path& place) {
            // The place must contain the target and lie strictly inside the forbidden root, since
            // path_within counts equality. With /var forbidden and /var/home/u a place,
            // /var/home/u/Games passes, while /var/lib/x finds no place and is refused.
            return path_within(t, place) && path_within(place, forbidden) && !path_within(forbidden, place);
        };
        if (std::none_of(places.begin(), places.end(), players)) return true;
    }
    return false;
}

fs::path canonicalize_lenient(const fs::path& p) {
    const fs::path given = normalize_path(p);
    std::vector<fs::path> aside;
    fs::path cur = p;
    fs::path result = p;
    // Trailing components are moved into `aside` until fs::canonical succeeds on what remains,
    // then re-appended in reverse to restore their order. For /home/u/new/sub where only /home/u
    // exists, aside becomes [sub, new] and the result is canonical /home/u plus new/sub.
    for (;;) {
        std::error_code ec;
        fs::path canon = fs::canonical(cur, ec);
        if (!ec) {
            for (auto it = aside.rbegin(); it != aside.rend(); ++it)
                canon /= *it;
            result = canon;
            break;
        }
        // Stops at a bare root, at an empty remainder, or at a path ending in a separator (empty
        // filename); result then stays the input as given.
        if (!cur.has_relative_path() || cur.filename().empty()) break;
        aside.push_back(cur.filename());
        cur = cur.parent_path();
        if (cur.empty()) break;
    }
    // Lexical normalisation with ".." above the top dropped.
    fs::path out;
    for (const auto& part : normalize_path(result)) {
        // A '..' met while out is empty or holds only a root has nothing to climb out of and is
        // dropped: '/../a' gives '/a', and '../a' gives 'a'.
        if (part == ".." && (out.empty() || !out.has_relative_path())) continue;
        out /= part;
    }
    return out;
}

bool path_within(const fs::path& a, const fs::path& b) {
    // Both sides are lower-cased first, so '/Mnt/D/x' counts as within '/mnt/d'.
    return path_starts_with(comparison_form(a), comparison_form(b));
}

std::optional<CloneError> check_nesting(const fs::path& source, const fs::path& target, bool source_is_drive_root) {
    const fs::path s = canonicalize_lenient(source);
    const fs::path t = canonicalize_lenient(target);
    // A drive-root source only guards its two named subfolders, so a target elsewhere on the drive
    // passes. A target containing the root is reported as nested, not as containing the source.
    if (source_is_drive_root) {
        if (path_within(t, s / "MarrowgateGame") || path_within(t, s / "Engine"))
            return CloneError::target_nested(target.string());
        if (path_within(s, t)) return CloneError::target_nested(target.string());
        return std::nullopt;
    }
    // Tested first, so a target equal to the source is reported as nested.
    if (path_within(t, s)) return CloneError::target_nested(target.string());
    if (path_within(s, t)) return CloneError::target_contains_source(target.string());
    return std::nullopt;
}

bool inside_game_tree(const fs::path& p) {
    const fs::path n = normalize_path(p);
    fs::path a = n;
    // The walk starts from the parent, so the path itself is never tested. It ends where
    // parent_path is empty or returns the path unchanged.
    for (;;) {
        const fs::path parent = a.parent_path();
        if (parent.empty() || parent == a) break;
        a = parent;
        // At a drive root only its two named subfolders count, compared as spelt rather than
        // case-folded, and the walk continues above it without the marker tests.
        if (is_drive_root(a)) {
            if (path_starts_with(n, a / "MarrowgateGame") || path_starts_with(n, a / "Engine")) return true;
            continue;
        }
        // Any other ancestor counts when it holds the game, has the pak folder, or carries either
        // marker, so folders inside a half-finished copy are refused too.
        if (holds_game(a) || is_dir(long_join(a, "MarrowgateGame/Content/Paks")) ||
            is_regular(long_join(a, MANAGED_MARKER)) || is_regular(long_join(a, COPYING_MARKER)))
            return true;
    }
    return false;
}

std::expected<TargetState, CloneError> target_verdict(const fs::path& target) {
    // The managed marker is tested first, so a folder carrying both markers is Managed.
    if (is_regular(long_join(target, MANAGED_MARKER))) return TargetState::Managed;
    if (is_regular(long_join(target, COPYING_MARKER))) return TargetState::Resumable;
    auto entries = platform::list_dir(long_path(target));
    if (entries) {
        // An existing empty folder is Fresh; any entry at all makes it foreign.
        if (entries->empty()) return TargetState::Fresh;
        return std::unexpected(CloneError::target_foreign(target.string()));
    }
    std::error_code ec;
    // If listing fails, only a definite 'no such file' means Fresh. symlink_status does not follow
    // links, so a dangling link or anything else that exists but cannot be listed is foreign.
    if (!fs::exists(fs::symlink_status(long_path(target), ec)) && ec == std::errc::no_such_file_or_directory)
        return TargetState::Fresh;
    return std::unexpected(CloneError::target_foreign(target.string()));
}

std::expected<TargetState, CloneError> check_copy_target(const fs::path& source, const fs::path& target) {
    // A forbidden folder outranks nesting, and only a target that passes both is inspected for
    // markers and contents.
    if (is_forbidden_target(target)) return std::unexpected(CloneError::forbidden_dir(target.string()));
    if (auto e = check_nesting(source, target, is_drive_root(source))) return std::unexpected(std::move(*e));
    return target_verdict(target);
}

std::expected<TargetState, CloneError> check_install_target(const fs::path& target) {
    if (is_forbidden_target(target)) return std::unexpected(CloneError::forbidden_dir(target.string()));
    // An install has no source to nest in, so it refuses any folder below an existing or
    // in-progress installation instead.
    if (inside_game_tree(target)) return std::unexpected(CloneError::target_nested(target.string()));
    return target_verdict(target);
}

std::expected<TargetState, CloneError> check_move_target(const fs::path& source, const fs::path& target) {
    // A move ends by deleting its source, so the source must pass the delete rules; the
    // running-game test is skipped here.
    if (auto e = check_uninstall(source, true)) return std::unexpected(std::move(*e));
    if (is_forbidden_target(target)) return std::unexpected(CloneError::forbidden_dir(target.string()));
    // check_copy_target does not test the game tree, so the move adds that test; the forbidden
    // test then runs a second time inside it.
    if (inside_game_tree(target)) return std::unexpected(CloneError::target_nested(target.string()));
    auto state = check_copy_target(source, target);
    if (!state) return state;
    if (*state == TargetState::Fresh) return TargetState::Fresh;
    // A finished copy of this very folder: a move cut short before its
    // delete goes on with the delete.
    if (*state == TargetState::Managed)
        return is_finished_copy_of(target, source) ? std::expected<TargetState, CloneError>(TargetState::Managed)
                                                   : std::unexpected(CloneError::target_foreign(target.string()));
    // Resume only a copy of this very folder.
    auto text = platform::read_file(long_join(target, COPYING_MARKER));
    // An unreadable or unparsable marker, a missing or non-string source, or a source naming
    // another folder all leave the target foreign.
    if (text) {
        auto v = json::parse(*text);
        if (v && v->is_object()) {
            auto it = v->find("source");
            if (it != v->end() && it->is_string() && names_same_folder(fs::path(it->get<std::string>()), source))
                return TargetState::Resumable;
        }
    }
    return std::unexpected(CloneError::target_foreign(target.string()));
}

bool is_finished_copy_of(const fs::path& target, const fs::path& source) {
    // A managed folder whose info is unreadable or records no source never counts as the finished
    // copy.
    if (!is_managed_game_dir(target)) return false;
    const auto info = read_managed_info(target);
    return info && info->source && names_same_folder(*info->source, source);
}

std::optional<CloneError> check_uninstall(const fs::path& folder, bool skip_running_check, std::string_view game_exe) {
    // Either marker is enough, so an interrupted copy can also be deleted.
    if (!is_regular(long_join(folder, MANAGED_MARKER)) && !is_regular(long_join(folder, COPYING_MARKER)))
        return CloneError::not_managed(folder.string());
    const fs::path n = normalize_path(folder);
    const fs::path parent = n.parent_path();
    // The name rule and a real parent keep a root, or a folder with any other name, from being
    // deleted whatever markers it holds.
    if (is_install_folder_name(folder) && !parent.empty() && parent != n) {
        // The running test comes last, so earlier failures are reported even while the game runs.
        if (!skip_running_check && is_game_running(game_exe)) return CloneError::game_running();
        return std::nullopt;
    }
    return CloneError::unsafe_dir(folder.string());
}

bool is_install_folder_name(const fs::path& folder) {
    const std::string name = replace_invalid_utf8(last_name(folder));
    if (name.empty()) return false;
    if (iequal_ascii(name, INSTALL_DIR_NAME)) return true;
    const std::string lower = lower_unicode(name);
    const std::string prefix = lower_unicode(INSTALL_DIR_NAME) + "-";
    // Beyond an exact ASCII-case match, the lower-cased name must be the lower-cased install name,
    // a hyphen and one or more ASCII digits. '<INSTALL_DIR_NAME>-2' passes, while a trailing
    // hyphen alone or '-2b' does not.
    if (!lower.starts_with(prefix) || lower.size() == prefix.size()) return false;
    for (std::size_t i = prefix.size(); i < lower.size(); ++i)
        if (lower[i] < '0' || lower[i] > '9') return false;
    return true;
}

fs::path install_dir_for(const fs::path& chosen) {
    fs::path p = normalize_path(chosen);
    const std::string name = last_name(p);
    const std::string parent_name = p.has_relative_path() ? last_name(p.parent_path()) : std::string();
    // With D=/mnt/d: D gives D/Games/INSTALL_DIR_NAME; D/games gets only the install name
    // appended; D/Games/INSTALL_DIR_NAME is kept. For '/', both names are empty, giving
    // /Games/INSTALL_DIR_NAME.
    if (iequal_ascii(name, INSTALL_DIR_NAME) && iequal_ascii(parent_name, "Games")) return p;
    if (iequal_ascii(name, "Games")) return p / std::string(INSTALL_DIR_NAME);
    return p / "Games" / std::string(INSTALL_DIR_NAME);
}

fs::path default_install_dir(const std::vector<fs::path>& roots, const std::optional<fs::path>& home) {
    const auto is_home = [&](const fs::path& r) { return home && normalize_path(r) == normalize_path(*home); };
    // One root per filesystem: the home folder when it is one of them, else
    // the first listed. `/` and the home folder on one disk are the same
    // space, and only the home folder is the player's.
    std::vector<fs::path> kept;
    for (const auto& r : roots) {
        // Only roots where the install folder could actually be created are considered.
        if (!platform::can_create_folder(install_dir_for(r))) continue;
        auto same =
            std::find_if(kept.begin(), kept.end(), [&](const fs::path& k) { return platform::same_filesystem(k, r); });
        // The first root seen on a filesystem holds the slot, and a later home root on that
        // filesystem takes it over. Roots [/, /home/u, /mnt/d], with / and /home/u on one disk,
        // leave kept as [/home/u, /mnt/d].
        if (same == kept.end())
            kept.push_back(r);
        else if (is_home(r))
            *same = r;
    }
    const fs::path* best = nullptr;
    std::uint64_t best_free = 0;
    for (const auto& r : kept) {
        const std::uint64_t free = free_space_for(r).value_or(0);
        // Unknown free space counts as zero, and more free space wins. On a tie the later root
        // wins unless the current best is the home folder. kept no longer changes, so best stays
        // valid.
        const bool wins = !best || free > best_free || (free == best_free && !is_home(*best));
        if (wins) {
            best = &r;
            best_free = free;
        }
    }
    if (best) return install_dir_for(*best);
    // With no usable root, fall back to the home folder even if nothing can be created there
    // (plan_install reports that), or to '/' when there is no home.
    return install_dir_for(home && !home->empty() ? *home : fs::path("/"));
}

bool is_game_running(std::string_view game_exe) { return platform::process_running(game_exe); }

bool same_drive(const fs::path& a, const fs::path& b) {
    const bool ea = a.empty(), eb = b.empty();
    // Two empty paths count as one drive; an empty and a non-empty one do not.
    if (ea || eb) return ea && eb;
    return platform::same_filesystem(long_path(a), long_path(b));
}

std::uint64_t uninstall_size(const fs::path& folder) {
    std::uint64_t total = 0;
    std::vector<fs::path> stack{long_path(folder)};
    while (!stack.empty()) {
        const fs::path dir = std::move(stack.back());
        stack.pop_back();
        auto entries = platform::list_dir(dir);
        if (!entries) continue;
        for (const auto& e : *entries) {
            // Entries whose stat failed are skipped. Only Dir and File kinds count, so links add
            // no bytes and are not descended into, and an unlistable folder adds nothing.
            if (e.stat_errno != 0) continue;
            if (e.info.kind == platform::EntryKind::Dir)
                stack.push_back(dir / e.name);
            else if (e.info.kind == platform::EntryKind::File)
                total += e.info.size;
        }
    }
    return total;
}

namespace {

// Clamps instead of wrapping: with a = UINT64_MAX - 5 and b = 10, a exceeds UINT64_MAX - b, so the
// result is UINT64_MAX.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

} // namespace

std::uint64_t remaining_install_bytes(const Manifest& manifest, const fs::path& target) {
    std::uint64_t remaining = 0;
    for (const auto& f : manifest.files) {
        bool present = false;
        std::uint64_t stored = 0;
        // A path that safe_join refuses leaves present false and stored zero, so its full size
        // counts.
        if (auto joined = safe_join(target, f.path)) {
            auto info = platform::stat_nofollow(long_path(*joined));
            present = info && info->kind == platform::EntryKind::File && info->size == f.size;
            // The parts a paused download stored count as there: the paused
            // progress then matches what a resume starts from.
            if (!present) stored = std::min(f.size, stored_part_bytes(f, *joined));
        }
        // stored is capped at f.size, so the subtraction cannot wrap; a 100-byte file with 30
        // bytes stored adds 70.
        if (!present) remaining = add_saturating(remaining, f.size - stored);
    }
    return remaining;
}

Result<InstallPlan> plan_install(const Manifest& manifest, const fs::path& target,
                                 std::optional<std::uint64_t> free_override, bool skip_running_check,
                                 std::string_view game_exe) {
    auto state = check_install_target(target);
    if (!state) return fail(CoreError::from_clone(std::move(state.error())));
    InstallPlan plan;
    plan.target = target;
    plan.state = *state;
    plan.need_bytes = add_saturating(remaining_install_bytes(manifest, target), kSpaceMarginBytes);
    // An override replaces the measured free space. With neither, free_bytes stays empty and no
    // space problem is raised.
    plan.free_bytes = free_override ? free_override : free_space_for(target);
    // Only one problem is kept, in this order: a running game, then an unwritable target, then too
    // little space.
    if (!skip_running_check && is_game_running(game_exe)) plan.problem = CloneError::game_running();
    // The default target falls back to the home folder even when nothing
    // can be written there; the player hears it before anything starts.
    else if (!platform::can_create_folder(long_path(target)))
        plan.problem = CloneError::target_read_only(target.string());
    else if (plan.free_bytes && *plan.free_bytes < plan.need_bytes)
        plan.problem = CloneError::no_space(plan.need_bytes, *plan.free_bytes);
    // Covers every manifest file, present or not, unlike need_bytes.
    plan.total_bytes = manifest_total_bytes(manifest);
    return plan;
}

Result<std::string> copy_marker_json(const fs::path& source, std::uint64_t started_at) {
    // A JSON string cannot hold bytes that are not UTF-8, so the marker is refused rather than
    // written with altered text.
    if (!is_valid_utf8(source.native())) return fail(CoreError::json("path contains invalid UTF-8 characters"));
    json::OValue v = json::OValue::object();
    v["source"] = source.native();
    v["started_at"] = started_at;
    return json::dump_checked(v, 2);
}

std::string install_marker_json(std::uint64_t started_at) {
    json::OValue v = json::OValue::object();
    // A download marker records no source, so check_move_target never resumes a move into such a
    // folder.
    v["kind"] = "download";
    v["started_at"] = started_at;
    return json::dump_pretty(v);
}

} // namespace bm

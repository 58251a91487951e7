/*
 * Finds folders that hold the game and decides which one the launcher uses. discover_game_dirs
 * walks each search root's fixed places and the library paths named in libraryfolders.vdf files.
 * It hands every place to scan_root_for_game, which appends matching child folders to one shared
 * found list and skips network mounts, duplicates and other names for the same folder.
 * locate_game_dir works from a folder the player picked, adopt_game_dir writes the managed marker,
 * and default_copy_target picks a destination under the deepest root holding the source.
 * resolve_game_dir combines them at start-up, trying saved and configured managed folders before
 * detection and copy offers.
 */
#include "folders/discovery.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "base/text.hpp"
#include "platform/clock.hpp"
#include "platform/file.hpp"
#include "platform/fs.hpp"
#include "platform/tree.hpp"
#include "platform/volumes.hpp"

namespace bm {

namespace fs = std::filesystem;

namespace {

// Searched under every root, in this order. The Windows places stay: a Wine
// prefix or a shared drive may hold them; the last two are where Steam
// keeps its library here.
constexpr std::array<std::string_view, 10> kFixedPlaces{
    "",
    "Games",
    "Game",
    "SteamLibrary/steamapps/common",
    "Steam/steamapps/common",
    "Program Files (x86)/Steam/steamapps/common",
    "Program Files/Steam/steamapps/common",
    "Games/SteamLibrary/steamapps/common",
    ".local/share/Steam/steamapps/common",
    ".steam/steam/steamapps/common",
};

// Library list files read under each root; the steamapps/common folder under every absolute path
// they name is scanned as well.
constexpr std::array<std::string_view, 4> kLibraryFiles{
    "Program Files (x86)/Steam/steamapps/libraryfolders.vdf",
    "Steam/steamapps/libraryfolders.vdf",
    ".local/share/Steam/steamapps/libraryfolders.vdf",
    ".steam/steam/steamapps/libraryfolders.vdf",
};

// Counts path elements by iterating the path: "/home/a" gives three ("/", "home", "a"), so
// default_copy_target can prefer deeper roots.
std::size_t component_count(const fs::path& p) { return static_cast<std::size_t>(std::distance(p.begin(), p.end())); }

} // namespace

// ---- discovery -------------------------------------------------------------

std::vector<fs::path> existing_drive_roots() {
    // Keeps only the search roots that exist as folders, in the order search_roots returned them.
    std::vector<fs::path> out;
    for (auto& r : platform::search_roots())
        if (is_dir(r)) out.push_back(std::move(r));
    return out;
}

void scan_root_for_game(const fs::path& root, std::vector<fs::path>& found) {
    // A network mount is never examined (its stat may never return), nor is
    // a link leading onto one; list_dir lists mount points unexamined.
    const auto network = platform::network_mount_points();
    // The mount list is fetched once per call and reused for the root and for every link found
    // below it.
    if (platform::on_network_mount(root, network)) return;
    auto entries = platform::list_dir(root);
    if (!entries) return;
    for (const auto& e : *entries) {
        // Entries that list_dir could not stat are skipped without a second attempt.
        if (e.stat_errno != 0) continue;
        // Links are read only when some network mount exists; a relative target is joined to root
        // before the check, and an unreadable link is skipped.
        if (e.info.kind == platform::EntryKind::Symlink && !network.empty()) {
            std::error_code ec;
            const fs::path target = fs::read_symlink(root / e.name, ec);
            if (ec || platform::on_network_mount(normalize_path(root / target), network)) continue;
        }
        // Leftovers named with DELETING_SUFFIX are deleted whatever the result and are never
        // listed as candidates.
        if (e.name.ends_with(DELETING_SUFFIX)) {
            (void)finish_pending_delete(root / e.name);
            continue;
        }
        fs::path p = normalize_path(root / e.name);
        if (!is_dir(p) || !holds_game(p)) continue;
        // Exact duplicates by normalised spelling are dropped first; the identity pass below
        // catches the same folder under another spelling.
        if (std::find(found.begin(), found.end(), p) != found.end()) continue;
        // One folder reached through a link and through its real place counts once.
        const auto id = platform::file_identity(p);
        // A folder whose identity cannot be read never matches, so it is added unless its spelling
        // was already listed.
        bool same = false;
        for (const auto& q : found)
            if (id && platform::file_identity(q) == id) same = true;
        if (!same) found.push_back(std::move(p));
    }
}

// Splits the line at every double quote: \t"path"\t\t"/mnt/lib" gives pieces ["\t", "path",
// "\t\t", "/mnt/lib", ""], so piece 1 is the key, compared ignoring ASCII case, and piece 3 is the
// value.
std::optional<std::string> parse_library_folders(std::string_view line) {
    std::vector<std::string_view> pieces;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t q = line.find('"', pos);
        if (q == std::string_view::npos) {
            pieces.push_back(line.substr(pos));
            break;
        }
        pieces.push_back(line.substr(pos, q - pos));
        pos = q + 1;
    }
    if (pieces.size() < 4 || !iequal_ascii(pieces[1], "path")) return std::nullopt;
    const std::string_view v = pieces[3];
    // The system would read only the text before a NUL: such a value names
    // no folder.
    if (v.find('\0') != std::string_view::npos) return std::nullopt;
    std::string out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        out.push_back(v[i]);
        // Collapses each doubled backslash into one, as the file escapes them: the file's D:\\Lib
        // becomes D:\Lib, and a lone backslash is kept.
        if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] == '\\') ++i;
    }
    return out;
}

// For each root, the empty entry of kFixedPlaces scans the root itself. Each library file is then
// split on \n with a trailing \r dropped, so CRLF files parse too. Unreadable or non-UTF-8 files
// are skipped without an error.
std::vector<fs::path> discover_game_dirs(const std::vector<fs::path>& roots) {
    std::vector<fs::path> found;
    for (const auto& root : roots) {
        for (auto place : kFixedPlaces)
            scan_root_for_game(place.empty() ? root : long_join(root, place), found);
        for (auto lib : kLibraryFiles) {
            // The file's path is checked against network mounts before it is read, so a mount that
            // may hang is never opened.
            if (platform::on_network_mount(long_join(root, lib))) continue;
            auto text = platform::read_file(long_join(root, lib));
            if (!text || !is_valid_utf8(*text)) continue;
            std::string_view rest = *text;
            while (!rest.empty()) {
                std::size_t nl = rest.find('\n');
                std::string_view line = rest.substr(0, nl);
                rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
                if (line.ends_with('\r')) line.remove_suffix(1);
                // A relative path would be resolved against whatever folder
                // the launcher was started in; a Windows one (D:\SteamLibrary) is
                // relative here too.
                auto lib_path = parse_library_folders(line);
                if (lib_path && fs::path(*lib_path).is_absolute())
                    scan_root_for_game(long_join(fs::path(*lib_path), "steamapps/common"), found);
            }
        }
    }
    // Sorting after all roots makes the result independent of root order; resolve_game_dir offers
    // candidates.front() from this order.
    std::sort(found.begin(), found.end());
    return found;
}

// Climbs at most five folders (the pick and four ancestors) and stops early at the top, where
// parent_path returns the path itself. Picking /g/Cal/Bin/Win64 finds /g/Cal two steps up. Failing
// that, exactly one game-holding child is accepted; a second makes the choice ambiguous and
// returns none.
std::optional<fs::path> locate_game_dir(const fs::path& picked) {
    if (!picked.is_absolute()) return std::nullopt; // would depend on the working folder
    const fs::path n = normalize_path(picked);
    fs::path cur = n;
    for (int i = 0; i < 5 && !cur.empty(); ++i) {
        if (holds_game(cur)) return cur;
        const fs::path parent = cur.parent_path();
        if (parent == cur) break;
        cur = parent;
    }
    auto entries = platform::list_dir(n);
    if (!entries) return std::nullopt;
    std::optional<fs::path> only;
    for (const auto& e : *entries) {
        if (e.stat_errno != 0) continue; // a network mount among them too
        const fs::path child = n / e.name;
        if (!is_dir(child) || !holds_game(child)) continue;
        if (only) return std::nullopt;
        only = child;
    }
    return only;
}

// A readable marker is returned unchanged. Otherwise a new record with the current time and
// launcher version is written through write_file_atomic, and any serialising or writing error is
// returned.
Result<ManagedInfo> adopt_game_dir(const fs::path& dir) {
    if (!holds_game(dir)) return fail(CoreError::from_clone(CloneError::source_invalid(dir.string())));
    if (auto info = read_managed_info(dir)) return std::move(*info);
    ManagedInfo info;
    info.completed_at = platform::unix_seconds();
    info.launcher_version = std::string(kManagedLauncherVersion);
    auto text = managed_info_to_json(info);
    if (!text) return fail(std::move(text.error()));
    if (auto w = write_file_atomic(long_join(dir, MANAGED_MARKER), *text); !w) return fail(std::move(w.error()));
    return info;
}

// Picks the root with the most components that prefixes the source, and the `>=` lets a later root
// win a tie. Source /home/p/Games/X with roots / and /home/p gives /home/p/Games/INSTALL_DIR_NAME.
// With no matching root the source's first element is the base, and an empty source gives an empty
// path.
fs::path default_copy_target(const fs::path& source, const std::vector<fs::path>& roots) {
    const fs::path src = normalize_path(source);
    std::optional<fs::path> best;
    std::size_t best_len = 0;
    for (const auto& r : roots) {
        const fs::path root = normalize_path(r);
        if (root.empty() || !path_starts_with(src, root)) continue;
        const std::size_t len = component_count(root);
        if (!best || len >= best_len) {
            best = root;
            best_len = len;
        }
    }
    fs::path base;
    if (best) {
        base = *best;
    } else if (!src.empty()) {
        base = *src.begin();
    }
    if (base.empty()) return {};
    return base / "Games" / std::string(INSTALL_DIR_NAME);
}

// Order matters: pending deletes are finished before any check, detection runs only when neither
// the saved nor the configured folder settles it, and candidates with a copying marker are removed
// before any copy offer. The copy source is the saved folder, then game_dir, then the first sorted
// candidate.
GameDirResolution resolve_game_dir(const std::optional<fs::path>& saved_dir, const std::optional<fs::path>& managed_dir,
                                   const fs::path& game_dir, const std::vector<fs::path>& roots) {
    // A crash during a move or an uninstall leaves the saved folder renamed
    // aside, outside the searched places perhaps.
    if (saved_dir && !saved_dir->empty()) (void)finish_pending_delete(deleting_name(*saved_dir));
    if (saved_dir && is_managed_game_dir(*saved_dir)) {
        // A move records its new folder before it deletes the old one; a
        // crash during that delete leaves the old one renamed aside.
        if (auto info = read_managed_info(*saved_dir); info && info->source && info->source->is_absolute())
            (void)finish_pending_delete(deleting_name(*info->source));
        return GameDirFound{*saved_dir};
    }
    // The configured folder is adopted, which writes its marker when it has none; a failed
    // adoption falls through to detection instead of failing start-up.
    if (managed_dir && !managed_dir->empty() && holds_game(*managed_dir) && adopt_game_dir(*managed_dir))
        return GameDirFound{*managed_dir};
    std::vector<fs::path> candidates = discover_game_dirs(roots);
    for (const auto& c : candidates)
        if (is_managed_game_dir(c)) return GameDirFound{c};
    std::erase_if(candidates, [](const fs::path& c) { return has_copying_marker(c); });
    // Every offer carries the filtered candidate list alongside its source and suggested target.
    const auto offer = [&](const fs::path& from) {
        return GameDirCopySource{from, default_copy_target(from, roots), candidates};
    };
    const auto usable_source = [](const fs::path& d) {
        return holds_game(d) && !has_copying_marker(d) && !is_managed_game_dir(d);
    };
    if (saved_dir && usable_source(*saved_dir)) return offer(*saved_dir);
    if (!game_dir.empty() && usable_source(game_dir)) return offer(game_dir);
    if (candidates.empty()) return GameDirNothing{};
    return offer(candidates.front());
}

// The path goes through long_path before free bytes are asked for.
std::optional<std::uint64_t> free_space_for(const fs::path& p) { return platform::free_bytes(long_path(p)); }

} // namespace bm

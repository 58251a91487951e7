/*
 * Probes folders for the game executable and the launcher's markers, reads the source folder each
 * marker records, writes files through a temporary sibling, and deletes folders in a crash-safe
 * way. A delete renames the folder to its deleting name, then removes the tree with the markers
 * last, so a half-done delete shows both the suffix and a marker. finish_pending_delete completes
 * such leftovers, and delete_folder_crash_safe calls it first when a leftover already holds the
 * deleting name.
 */
#include "folders/markers.hpp"

#include <cerrno>
#include <system_error>

#include "folders/game_folder.hpp"
#include "folders/paths.hpp"
#include "platform/file.hpp"
#include "platform/fs.hpp"
#include "platform/tree.hpp"

namespace bm {

namespace fs = std::filesystem;

bool holds_game(const fs::path& dir) { return is_regular(long_join(dir, GAME_EXE)); }

bool is_managed_game_dir(const fs::path& dir) { return is_regular(long_join(dir, MANAGED_MARKER)) && holds_game(dir); }

bool has_copying_marker(const fs::path& dir) { return is_regular(long_join(dir, COPYING_MARKER)); }

namespace {

// A source a marker records, decided where it comes in, as any folder read
// from a file is; none when it names no folder.
std::optional<fs::path> decided_source(const fs::path& recorded) {
    auto folder = GameFolder::resolve(recorded);
    if (!folder) return std::nullopt;
    return folder->path();
}

} // namespace

std::optional<ManagedInfo> read_managed_info(const fs::path& dir) {
    auto text = platform::read_file(long_join(dir, MANAGED_MARKER));
    if (!text) return std::nullopt;
    auto info = parse_managed_info(*text);
    if (!info) return std::nullopt;
    if (info->source) info->source = decided_source(*info->source);
    return std::move(*info);
}

std::optional<fs::path> read_copying_source(const fs::path& dir) {
    auto text = platform::read_file(long_join(dir, COPYING_MARKER));
    if (!text) return std::nullopt;
    auto v = json::parse(*text);
    if (!v || !v->is_object()) return std::nullopt;
    const auto it = v->find("source");
    // Malformed JSON, a value that is not an object, or a missing or non-string "source" all read
    // as none.
    if (it == v->end() || !it->is_string()) return std::nullopt;
    return decided_source(fs::path(it->get<std::string>()));
}

Status write_file_atomic(const fs::path& path, std::string_view bytes) {
    const fs::path tmp = platform::tmp_sibling(path, "tmp");
    auto r = platform::write_file_atomic(path, tmp, bytes);
    // A leftover sibling would make a freshly chosen folder look foreign.
    if (!r) (void)platform::remove_file(tmp);
    return r;
}

// ---- deleting a whole folder -----------------------------------------------

fs::path deleting_name(const fs::path& folder) {
    fs::path aside = long_path(folder);
    aside += std::string(DELETING_SUFFIX);
    return aside;
}

namespace {

const std::vector<std::string>& markers_last() {
    static const std::vector<std::string> markers{std::string(MANAGED_MARKER), std::string(COPYING_MARKER)};
    return markers;
}

bool exists_nofollow(const fs::path& p) {
    std::error_code ec;
    // Links are not followed, so a dangling link counts as present; an error yields a status that
    // reads as absent.
    return fs::exists(fs::symlink_status(p, ec));
}

} // namespace

Status delete_folder_crash_safe(const fs::path& folder) {
    const fs::path dir = long_path(folder);
    const fs::path aside = deleting_name(dir);
    // An earlier leftover at the deleting name is finished first; if that fails, the delete stops
    // with EEXIST before anything is renamed.
    if (exists_nofollow(aside) && !finish_pending_delete(aside)) return fail(CoreError::io_errno(EEXIST));
    if (auto r = platform::rename_over(dir, aside); !r) return r;
    // When the tree removal fails and the folder still exists, it is renamed back so its remaining
    // markers keep it recognisable under its own name, and the removal error is returned.
    auto removed = platform::remove_tree(aside, markers_last());
    // Another deleter (a discovery run meanwhile) may have finished it.
    if (!removed && exists_nofollow(aside)) {
        (void)platform::rename_over(aside, dir);
        return removed;
    }
    return {};
}

bool finish_pending_delete(const fs::path& leftover) {
    const fs::path p = long_path(leftover);
    const std::string name = p.filename().native();
    // The name must be longer than the suffix, so a bare ".quillane-deleting" is refused.
    if (name.size() <= DELETING_SUFFIX.size() || !name.ends_with(DELETING_SUFFIX)) return false;
    auto info = platform::stat_nofollow(p);
    // With no stat result, this returns true only when nothing is there any more.
    if (!info) return !exists_nofollow(p);
    if (info->kind != platform::EntryKind::Dir) return false;
    auto entries = platform::list_dir(p);
    if (!entries) return false;
    // Markers go last, so a non-empty folder holding neither marker is not a leftover of this
    // delete, and it is left alone.
    if (!entries->empty() && !is_regular(p / MANAGED_MARKER) && !is_regular(p / COPYING_MARKER)) return false;
    // A removal that reports failure still counts as success when the folder is gone.
    return platform::remove_tree(p, markers_last()) || !exists_nofollow(p);
}

} // namespace bm

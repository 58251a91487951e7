#include "files/extras.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <map>
#include <string_view>
#include <unordered_map>

#include "base/unicode.hpp"
#include "files/verify.hpp"
#include "platform/file.hpp"
#include "platform/tree.hpp"
#include "services/log.hpp"

namespace bm {

namespace {

namespace fs = std::filesystem;

// The listed paths (manifest files and a keep list) by their lower-case
// form, each with its spelling as listed.
using AllowedPaths = std::unordered_map<std::string, std::string>;

AllowedPaths allowed_paths(const Manifest& m, const std::vector<std::string>& keep) {
    AllowedPaths out;
    out.reserve(m.files.size() + keep.size());
    for (const auto& f : m.files)
        out.emplace(to_lower_full(f.path), f.path);
    for (const auto& k : keep)
        out.emplace(to_lower_full(k), k);
    return out;
}

// A file found at `rel` stays when it is listed as spelled on disk. Under
// another case it is a twin the game under Wine sees beside the listed file,
// unless the filesystem ignores case (the listed spelling names this very
// file) or the listed file is not there at all (the synchronisation renames
// the twin into place).
bool allowed_here(const fs::path& game_dir, const AllowedPaths& allowed, const std::string& rel) {
    const auto it = allowed.find(to_lower_full(rel));
    if (it == allowed.end()) return false;
    if (it->second == rel) return true;
    const fs::path listed = game_dir / fs::path(it->second);
    if (!platform::file_attrs_nofollow(listed)) return true;
    const auto a = platform::file_identity(listed);
    return a && a == platform::file_identity(game_dir / fs::path(rel));
}

bool ends_with_any(std::string_view s, std::initializer_list<std::string_view> suffixes) {
    return std::any_of(suffixes.begin(), suffixes.end(), [&](std::string_view x) { return s.ends_with(x); });
}

constexpr std::array<std::string_view, 15> kRuntimeDlls = {
    "msvcp140.dll",     "msvcp140_1.dll",     "msvcp140_2.dll",  "msvcp140_atomic_wait.dll", "msvcp140_codecvt_ids.dll",
    "vcruntime140.dll", "vcruntime140_1.dll", "concrt140.dll",   "vccorlib140.dll",          "ucrtbase.dll",
    "xinput1_3.dll",    "xaudio2_7.dll",      "x3daudio1_7.dll", "d3dcompiler_43.dll",       "d3dcompiler_47.dll"};

Status move_aside(const fs::path& game_dir, const std::string& rel, std::string_view folder) {
    const fs::path inside = fs::path(".quillane") / folder / fs::path(rel);
    const fs::path dest = game_dir / inside;
    // Every folder on the way is a real one: a link there would carry the
    // player's files out of the game folder.
    if (auto ok = make_own_dirs(game_dir, inside.parent_path()); !ok) return ok;
    // One rename replaces a file moved aside earlier under the same path.
    return platform::rename_over(game_dir / fs::path(rel), dest);
}

} // namespace

std::vector<std::string> find_extra_paks(const fs::path& game_dir, const Manifest& m) {
    std::vector<std::string> out;
    if (m.version != 2u) return out;
    const auto allowed = allowed_paths(m, m.keep_paks);
    std::vector<std::pair<fs::path, std::string>> stack{{game_dir / kPaksDir, std::string(kPaksDir)}};
    while (!stack.empty()) {
        auto [dir, prefix] = std::move(stack.back());
        stack.pop_back();
        std::error_code ec;
        fs::directory_iterator it(dir, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            const auto& entry = *it;
            const std::string name = entry.path().filename().string();
            const std::string rel = fmt::format("{}/{}", prefix, name);
            std::error_code sec;
            const auto st = entry.symlink_status(sec);
            if (sec || fs::is_symlink(st)) continue;
            if (fs::is_directory(st)) {
                stack.emplace_back(entry.path(), rel);
            } else if (fs::is_regular_file(st)) {
                const std::string lower = to_lower_full(name);
                if (ends_with_any(lower, {".pak", ".sig", ".ucas", ".utoc"}) && !allowed_here(game_dir, allowed, rel))
                    out.push_back(rel);
            }
        }
    }
    std::stable_sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> find_extra_dlls(const fs::path& game_dir, const Manifest& m) {
    std::vector<std::string> out;
    if (m.version != 2u) return out;
    const auto allowed = allowed_paths(m, m.keep_dlls);
    std::error_code ec;
    fs::directory_iterator it(game_dir / kWin64Dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        const auto st = it->symlink_status(sec);
        if (sec || !fs::is_regular_file(st)) continue;
        const std::string name = it->path().filename().string();
        const std::string lower = to_lower_full(name);
        if (!ends_with_any(lower, {".dll", ".asi"})) continue;
        if (lower.ends_with(".dll") &&
            (std::find(kRuntimeDlls.begin(), kRuntimeDlls.end(), lower) != kRuntimeDlls.end() ||
             lower.starts_with("api-ms-win-")))
            continue;
        const std::string rel = std::string(kWin64Dir) + "/" + name;
        if (!allowed_here(game_dir, allowed, rel)) out.push_back(rel);
    }
    std::stable_sort(out.begin(), out.end());
    return out;
}

std::vector<CaseTwinRename> rename_case_twins(const fs::path& game_dir, const Manifest& m) {
    std::vector<CaseTwinRename> out;
    std::map<fs::path, std::vector<std::string>> listings; // folder -> its plain files
    for (const auto& f : m.files) {
        auto listed = safe_join(game_dir, f.path);
        if (!listed || platform::file_attrs_nofollow(*listed)) continue;
        const fs::path dir = listed->parent_path();
        auto [it, fresh] = listings.try_emplace(dir);
        if (fresh) {
            if (auto entries = platform::list_dir(dir)) {
                for (const auto& e : *entries)
                    if (e.stat_errno == 0 && e.info.kind == platform::EntryKind::File) it->second.push_back(e.name);
                std::sort(it->second.begin(), it->second.end());
            }
        }
        const std::string name = listed->filename().string();
        const std::string lower = to_lower_full(name);
        const auto twin = std::find_if(it->second.begin(), it->second.end(),
                                       [&](const std::string& n) { return n != name && to_lower_full(n) == lower; });
        if (twin == it->second.end()) continue;
        const std::size_t cut = f.path.rfind('/');
        const std::string twin_rel = cut == std::string::npos ? *twin : f.path.substr(0, cut + 1) + *twin;
        CaseTwinRename r{twin_rel, f.path, std::nullopt};
        if (auto ok = platform::rename_over(dir / *twin, *listed); !ok)
            r.error = std::move(ok.error());
        else
            it->second.erase(twin);
        out.push_back(std::move(r));
    }
    return out;
}

Status move_pak_aside(const fs::path& game_dir, const std::string& rel_path) {
    return move_aside(game_dir, rel_path, "removed-paks");
}

Status move_dll_aside(const fs::path& game_dir, const std::string& rel_path) {
    return move_aside(game_dir, rel_path, "removed-dlls");
}

namespace {

template <class MoveFn>
void move_extras(const fs::path& game_dir, const std::vector<std::string>& found, std::string_view kind, MoveFn move,
                 TidyOutcome& out, std::vector<std::string>* moved) {
    for (const auto& rel : found) {
        auto r = move(game_dir, rel);
        if (r) {
            log_line(fmt::format("extra {} moved aside: {}", kind, rel));
            if (moved) moved->push_back(rel);
        } else {
            log_line(fmt::format("extra {} could not be moved: {}: {}", kind, rel, r.error().text));
            out.not_moved.emplace_back(rel, r.error().text);
        }
    }
}

} // namespace

TidyOutcome tidy_game_files(const fs::path& game_dir, const Manifest& m, VerifyCache& cache) {
    // A listed file that stays (a read-only folder) is named like an extra
    // that could not move: the next check then leaves it out instead of
    // asking for a sync that cannot delete it either.
    std::vector<std::pair<std::string, std::string>> undeleted;
    for (const auto& r : m.remove) {
        if (!check_safe_rel_path(r) || !is_removable_pak_path(r)) continue;
        if (auto p = safe_join(game_dir, r)) {
            if (auto removed = platform::remove_file(*p); !removed) {
                log_line(fmt::format("listed file could not be deleted: {}: {}", r, removed.error().text));
                undeleted.emplace_back(r, removed.error().text);
            }
        }
        cache.files.erase(r);
    }
    for (const auto& r : rename_case_twins(game_dir, m)) {
        if (r.error)
            log_line(fmt::format("case twin could not be renamed: {} -> {}: {}", r.twin, r.listed, r.error->text));
        else
            log_line(fmt::format("case twin renamed into place: {} -> {}", r.twin, r.listed));
    }
    const std::vector<std::string> paks = find_extra_paks(game_dir, m);
    // A listed file that is not kept is an extra pak too: moving it aside
    // still takes it out of the game's way, and only what that leaves in
    // place is named, once.
    std::erase_if(undeleted, [&paks](const auto& u) { return std::binary_search(paks.begin(), paks.end(), u.first); });
    TidyOutcome out{.moved_dlls = {}, .not_moved = std::move(undeleted)};
    move_extras(game_dir, paks, "pak", move_pak_aside, out, nullptr);
    move_extras(game_dir, find_extra_dlls(game_dir, m), "dll", move_dll_aside, out, &out.moved_dlls);
    return out;
}

} // namespace bm

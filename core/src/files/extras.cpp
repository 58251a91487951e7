#include "files/extras.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_set>

#include "base/unicode.hpp"
#include "platform/file.hpp"

namespace bm {

namespace {

namespace fs = std::filesystem;

std::unordered_set<std::string> allowed_set(const Manifest& m, const std::vector<std::string>& keep) {
    std::unordered_set<std::string> out;
    out.reserve(m.files.size() + keep.size());
    for (const auto& f : m.files)
        out.insert(to_lower_full(f.path));
    for (const auto& k : keep)
        out.insert(to_lower_full(k));
    return out;
}

bool ends_with_any(std::string_view s, std::initializer_list<std::string_view> suffixes) {
    return std::any_of(suffixes.begin(), suffixes.end(), [&](std::string_view x) { return s.ends_with(x); });
}

constexpr std::array<std::string_view, 15> kRuntimeDlls = {
    "msvcp140.dll",     "msvcp140_1.dll",     "msvcp140_2.dll",  "msvcp140_atomic_wait.dll", "msvcp140_codecvt_ids.dll",
    "vcruntime140.dll", "vcruntime140_1.dll", "concrt140.dll",   "vccorlib140.dll",          "ucrtbase.dll",
    "xinput1_3.dll",    "xaudio2_7.dll",      "x3daudio1_7.dll", "d3dcompiler_43.dll",       "d3dcompiler_47.dll"};

Status move_aside(const fs::path& game_dir, const std::string& rel, std::string_view folder) {
    const fs::path dest = game_dir / ".quillane" / folder / fs::path(rel);
    if (auto ok = platform::make_dirs(dest.parent_path()); !ok) return ok;
    // One rename replaces a file moved aside earlier under the same path.
    return platform::rename_over(game_dir / fs::path(rel), dest);
}

} // namespace

std::vector<std::string> find_extra_paks(const fs::path& game_dir, const Manifest& m) {
    std::vector<std::string> out;
    if (m.version != 2u) return out;
    const auto allowed = allowed_set(m, m.keep_paks);
    std::vector<std::pair<fs::path, std::string>> stack{{game_dir / kPaksDir, std::string(kPaksDir)}};
    while (!stack.empty()) {
        auto [dir, prefix] = std::move(stack.back());
        stack.pop_back();
        std::error_code ec;
        fs::directory_iterator it(dir, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            const auto& entry = *it;
            const std::string name = entry.path().filename().string();
            const std::string rel = prefix + "/" + name;
            std::error_code sec;
            const auto st = entry.symlink_status(sec);
            if (sec || fs::is_symlink(st)) continue;
            if (fs::is_directory(st)) {
                stack.emplace_back(entry.path(), rel);
            } else if (fs::is_regular_file(st)) {
                const std::string lower = to_lower_full(name);
                if (ends_with_any(lower, {".pak", ".sig", ".ucas", ".utoc"}) && !allowed.contains(to_lower_full(rel)))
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
    const auto allowed = allowed_set(m, m.keep_dlls);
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
        if (!allowed.contains(to_lower_full(rel))) out.push_back(rel);
    }
    std::stable_sort(out.begin(), out.end());
    return out;
}

Status move_pak_aside(const fs::path& game_dir, const std::string& rel_path) {
    return move_aside(game_dir, rel_path, "removed-paks");
}

Status move_dll_aside(const fs::path& game_dir, const std::string& rel_path) {
    return move_aside(game_dir, rel_path, "removed-dlls");
}

} // namespace bm

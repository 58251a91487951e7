/*
 * Checks every path, removal and source a manifest names before any of it reaches the disk, and
 * derives the sources, download tuning and total size used for the download. check_safe_rel_path
 * splits a path on '/' and runs each part through bad_part and engine_owned. safe_join repeats
 * that check and then builds the file path part by part. validate_manifest applies the same rule
 * to every file entry and removal. load_manifest_file parses and then validates, so any manifest
 * it returns has passed validate_manifest.
 */
#include "server/manifest.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "base/unicode.hpp"
#include "base/url.hpp"

namespace bm {

namespace {

// The match uses the part up to its first dot, in lower case: "CON", "nul.txt", "Com1.tar.gz" and
// "lpt9" all match, while "com" and "com10" do not.
bool is_device_stem(std::string_view part) {
    const std::string stem = to_lower_ascii(part.substr(0, part.find('.')));
    if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
    return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '0' && stem[3] <= '9';
}

// An empty part comes from "a//b" or a trailing '/'. Windows drops a trailing blank or dot from a
// name, so "a." and "a" would name the same file.
bool bad_part(std::string_view part) {
    if (part.empty() || part == "." || part == "..") return true;
    if (part.back() == ' ' || part.back() == '.') return true;
    return is_device_stem(part);
}

// Names the launcher gives its own files inside a game folder (part files,
// resume records, temporaries, copy parts, markers and its own folder). A
// manifest file there would be overwritten, renamed or deleted by the
// launcher's own work, or the launcher would write through it.
bool engine_owned(std::string_view part, bool last) {
    const std::string l = to_lower_ascii(part);
    if (l.starts_with(".quillane")) return true;
    // The suffixes are checked only on the last part, so a folder "x.tmp" passes but a file
    // "x.tmp" does not; the ".quillane" prefix is refused at any depth.
    if (!last) return false;
    for (std::string_view suffix : {".part", ".part.json", ".tmp", ".quillane-part"})
        if (l.ends_with(suffix)) return true;
    return false;
}

// Plain HTTP is allowed only to this machine: the host must be exactly the
// loopback name or address, without user information, so neither
// "http://localhost.example" nor "http://localhost:80@host.example" (user
// information before another host) passes.
bool is_loopback_http(std::string_view s) {
    if (!s.starts_with("http://")) return false;
    const auto url = parse_url(s);
    return url && !url->userinfo && (url->host == "127.0.0.1" || url->host == "localhost");
}

bool is_hex64(std::string_view h) {
    if (h.size() != 64) return false;
    for (char c : h)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

std::uint64_t clamp_u64(std::uint64_t v, std::uint64_t lo, std::uint64_t hi) { return v < lo ? lo : v > hi ? hi : v; }

} // namespace

Status check_safe_rel_path(std::string_view path) {
    // Checks on the whole text come first. Refusing ':' anywhere also excludes drive forms such as
    // "C:x".
    const bool refused = path.empty() || path.find('\0') != std::string_view::npos ||
                         path.find('\\') != std::string_view::npos || path.front() == '/' ||
                         path.find(':') != std::string_view::npos;
    if (refused) return fail(CoreError::unsafe_path(std::string(path)));
    // Each pass takes the text up to the next '/'. For "a/b.tmp" the parts are "a" (not last) and
    // "b.tmp" (last, refused by its suffix).
    std::size_t start = 0;
    for (;;) {
        const auto slash = path.find('/', start);
        const auto part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        const bool last = slash == std::string_view::npos;
        if (bad_part(part) || engine_owned(part, last)) return fail(CoreError::unsafe_path(std::string(path)));
        if (last) break;
        start = slash + 1;
    }
    return {};
}

Result<std::filesystem::path> safe_join(const std::filesystem::path& base, std::string_view path) {
    if (auto ok = check_safe_rel_path(path); !ok) return fail(std::move(ok.error()));
    std::filesystem::path out = base;
    std::size_t start = 0;
    for (;;) {
        const auto slash = path.find('/', start);
        const std::filesystem::path part(
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        // The rule above already excludes these; this guards against a platform
        // whose parser sees more in a name than the rule knows.
        if (part.has_root_name() || part.has_root_directory() || part == "." || part == ".." || part.filename() != part)
            return fail(CoreError::unsafe_path(std::string(path)));
        // Each name is appended as one component; `base` itself is never examined.
        out /= part;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

bool is_removable_pak_path(std::string_view p) {
    // 28 is the length of the "MarrowgateGame/Content/Paks/" prefix. The match is case-sensitive
    // and also admits subfolders below it.
    return p.size() >= 28 && p.starts_with("MarrowgateGame/Content/Paks/") &&
           (p.ends_with(".pak") || p.ends_with(".sig"));
}

Status validate_manifest(const Manifest& m) {
    // A removal must pass both the general path rule and the pak rule. The first failing entry
    // ends validation.
    for (const auto& r : m.remove) {
        if (!check_safe_rel_path(r) || !is_removable_pak_path(r))
            return fail(CoreError::invalid_manifest("remove not allowed: " + r));
    }
    for (const auto& s : m.sources) {
        const bool ok = (s.size() >= 8 && s.starts_with("https://")) || (s.size() >= 16 && is_loopback_http(s));
        if (!ok) return fail(CoreError::invalid_manifest("bad download source: " + s));
    }
    std::unordered_set<std::string> seen;
    seen.reserve(m.files.size());
    // Duplicates are found on the fully lower-cased path, so "Data/A.pak" and "data/a.pak"
    // collide.
    for (const auto& f : m.files) {
        if (auto ok = check_safe_rel_path(f.path); !ok) return fail(std::move(ok.error()));
        if (!is_hex64(f.sha256)) return fail(CoreError::invalid_manifest("bad sha256 for " + f.path));
        if (!seen.insert(to_lower_full(f.path)).second)
            return fail(CoreError::invalid_manifest("duplicate path " + f.path));
    }
    return {};
}

Result<Manifest> load_manifest_file(std::string_view bytes) {
    auto m = json::from_text<Manifest>(bytes);
    if (!m) return fail(std::move(m.error()));
    if (auto ok = validate_manifest(*m); !ok) return fail(std::move(ok.error()));
    return m;
}

std::vector<std::string> effective_sources(const Manifest& m, const std::vector<std::string>& configured) {
    // Manifest sources replace the configured list entirely, and the backup is then not added.
    // Otherwise the backup URL is appended only when no configured entry equals it exactly.
    if (!m.sources.empty()) return m.sources;
    std::vector<std::string> out = configured;
    if (m.backup && !m.backup->url.empty()) {
        bool known = false;
        for (const auto& c : configured)
            known = known || c == m.backup->url;
        if (!known) out.push_back(m.backup->url);
    }
    return out;
}

// Without `download` the defaults 4, 6 and 16 apply. Each value is then clamped, so chunks 0
// becomes 1 and chunk_mb 100 becomes 64; connections stays unset unless given.
EffectiveDownloadParams effective_download_params(const Manifest& m) {
    const DownloadParams d = m.download.value_or(DownloadParams{});
    EffectiveDownloadParams out;
    out.files = clamp_u64(d.files, 1, 8);
    out.chunks = clamp_u64(d.chunks, 1, 16);
    out.chunk_mb = clamp_u64(d.chunk_mb, 4, 64);
    if (d.connections) out.connections = clamp_u64(*d.connections, 1, 128);
    return out;
}

std::uint64_t manifest_total_bytes(const Manifest& m) {
    std::uint64_t total = 0;
    for (const auto& f : m.files) {
        // Testing before the addition keeps the sum from wrapping: with total at max - 10, a file
        // of 11 bytes returns the maximum.
        if (f.size > std::numeric_limits<std::uint64_t>::max() - total)
            return std::numeric_limits<std::uint64_t>::max();
        total += f.size;
    }
    return total;
}

} // namespace bm

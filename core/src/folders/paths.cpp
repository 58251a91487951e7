/*
 * Shared path helpers: error-tolerant probes, lexical normalisation, joining of '/'-separated
 * pieces, prefix and containment tests, lenient canonicalisation and a same-filesystem check.
 * long_path and long_join pass absolute paths through normalize_path, so file operations never see
 * "." or a cancellable "..". path_within compares Unicode-lowercased text, while path_starts_with
 * compares components as spelt.
 */
#include "folders/paths.hpp"

#include <system_error>
#include <vector>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "platform/volumes.hpp"

namespace bm {

namespace fs = std::filesystem;

bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

fs::path normalize_path(const fs::path& p) {
    fs::path out;
    std::size_t names = 0; // names pushed that a ".." may remove
    for (const auto& part : p) {
        const auto& s = part.native();
        if (s.empty() || s == ".") continue;
        if (s == "..") {
            if (names > 0) {
                out = out.parent_path();
                --names;
            } else {
                // A ".." that no earlier name can cancel is kept: "../a/../.." gives "../..".
                out /= part;
            }
            continue;
        }
        // The root directory is not counted as a name, so a ".." never removes it: "/a/../.."
        // gives "/..".
        if (part == p.root_directory() && out.empty()) {
            out /= part;
            continue;
        }
        out /= part;
        ++names;
    }
    return out;
}

bool is_drive_root(const fs::path& p) {
    const fs::path n = normalize_path(p);
    if (n.empty()) return false;
    // A root with nothing after it, such as "/", is a drive root; a relative path never is.
    if (n.has_root_directory() && !n.has_relative_path()) return true;
    if (!n.is_absolute()) return false;
    for (const auto& root : platform::search_roots())
        if (normalize_path(root) == n) return true;
    return false;
}

fs::path long_path(const fs::path& p) { return p.is_absolute() ? normalize_path(p) : p; }

fs::path join_pieces(fs::path base, std::string_view rel) {
    fs::path out = std::move(base);
    std::size_t pos = 0;
    // Empty pieces from doubled or trailing '/' are skipped: "a//b/" appends "a" and then "b".
    while (pos <= rel.size()) {
        std::size_t end = rel.find('/', pos);
        if (end == std::string_view::npos) end = rel.size();
        if (end > pos) out /= fs::path(std::string(rel.substr(pos, end - pos)));
        pos = end + 1;
    }
    return out;
}

fs::path long_join(const fs::path& base, std::string_view rel) { return join_pieces(long_path(base), rel); }

bool path_starts_with(const fs::path& p, const fs::path& prefix) {
    auto a = p.begin();
    // Walks both paths together; if p runs out before the prefix does, the result is false.
    for (auto b = prefix.begin(); b != prefix.end(); ++b, ++a) {
        if (b->empty()) continue; // trailing separator
        if (a == p.end() || *a != *b) return false;
    }
    return true;
}

std::string lower_unicode(std::string_view s) { return to_lower_full(replace_invalid_utf8(s)); }

fs::path canonicalize_lenient(const fs::path& p) {
    std::vector<fs::path> aside;
    fs::path cur = p;
    fs::path result = p;
    for (;;) {
        std::error_code ec;
        // canonical fails on a missing path, so trailing names are set aside until an ancestor
        // resolves, then re-appended in their original order: /x/new/f with only /x existing gives
        // canonical(/x)/new/f.
        fs::path canon = fs::canonical(cur, ec);
        if (!ec) {
            for (auto it = aside.rbegin(); it != aside.rend(); ++it)
                canon /= *it;
            result = canon;
            break;
        }
        // At a root or a name-less path the loop gives up, and the input is used as given,
        // normalised below.
        if (!cur.has_relative_path() || cur.filename().empty()) break;
        aside.push_back(cur.filename());
        cur = cur.parent_path();
        if (cur.empty()) break;
    }
    // Lexical normalisation with ".." above the top dropped.
    fs::path out;
    for (const auto& part : normalize_path(result)) {
        // A ".." with no name before it is dropped: "/.." becomes "/".
        if (part == ".." && (out.empty() || !out.has_relative_path())) continue;
        out /= part;
    }
    return out;
}

bool path_within(const fs::path& a, const fs::path& b) {
    // The comparison text: invalid UTF-8 replaced, lower-cased.
    return path_starts_with(fs::path(lower_unicode(a.native())), fs::path(lower_unicode(b.native())));
}

bool same_drive(const fs::path& a, const fs::path& b) {
    const bool ea = a.empty(), eb = b.empty();
    // Two empty paths count as one filesystem; a single empty path does not.
    if (ea || eb) return ea && eb;
    return platform::same_filesystem(long_path(a), long_path(b));
}

} // namespace bm

#pragma once
// The path helpers every part of the game-folder code shares: lexical
// normalisation, the one form file operations use, the comparisons the
// refusals use, and probes that read any error as "no".

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace bm {

// File-system probes that treat any error as "no".
bool is_regular(const std::filesystem::path& p);
bool is_dir(const std::filesystem::path& p);

// Lexical: "." dropped, ".." removes the last name (kept when there is none),
// empty components (a trailing '/') dropped. No file-system access.
std::filesystem::path normalize_path(const std::filesystem::path& p);

// The filesystem root, or one of the search roots (the counterpart of a
// drive root: a game directly on it shares the folder with unrelated files).
bool is_drive_root(const std::filesystem::path& p);

// The form every file operation of the copy, move, install and uninstall
// code uses. Here paths have no length prefix, so it is the normalised path
// when absolute and the path unchanged when relative.
std::filesystem::path long_path(const std::filesystem::path& p);
// `base`, as it is, with each '/'-separated piece of `rel` appended.
std::filesystem::path join_pieces(std::filesystem::path base, std::string_view rel);
// long_path(base) with each '/'-separated piece of `rel` appended.
std::filesystem::path long_join(const std::filesystem::path& base, std::string_view rel);

// Component-wise prefix test, as spelt (no case folding, no file access).
bool path_starts_with(const std::filesystem::path& p, const std::filesystem::path& prefix);

// The canonical form of the nearest resolvable ancestor with the rest
// appended, normalised with ".." above the top dropped; the path as given
// (normalised) when nothing resolves.
std::filesystem::path canonicalize_lenient(const std::filesystem::path& p);
// a lies inside b or equals it, compared component-wise after full Unicode
// lower-casing (stricter than the case-sensitive filesystem: for refusals).
bool path_within(const std::filesystem::path& a, const std::filesystem::path& b);
// Full Unicode lower-casing of UTF-8 text (invalid sequences replaced).
std::string lower_unicode(std::string_view s);

// Both paths (or their nearest existing ancestors) lie on one filesystem.
bool same_drive(const std::filesystem::path& a, const std::filesystem::path& b);

} // namespace bm

/*
 * Builds GameFolder values. resolve refuses paths holding a NUL, resolves ".." in absolute paths
 * through the filesystem, then hands the result to the constructor, which normalises by spelling
 * and drops ".." parts that would climb above the root.
 */
#include "folders/game_folder.hpp"

#include "base/text.hpp"
#include "folders/paths.hpp"
#include "platform/fs.hpp"

namespace bm {

namespace fs = std::filesystem;

GameFolder::GameFolder(const fs::path& p) {
    for (const auto& part : normalize_path(p)) {
        // Once path_ is only the root, a further ".." is skipped: "/../a" becomes "/a".
        if (part == ".." && path_.has_root_directory() && !path_.has_relative_path()) continue;
        path_ /= part;
    }
}

std::expected<GameFolder, CloneError> GameFolder::from_page(std::string_view text) {
    return resolve(fs::path(std::string(text)));
}

std::expected<GameFolder, CloneError> GameFolder::resolve(const fs::path& p) {
    if (const std::string& text = p.native(); text.find('\0') != std::string::npos) {
        std::string shown;
        for (char c : text)
            shown += c == '\0' ? std::string("\\0") : std::string(1, c);
        return std::unexpected(CloneError::forbidden_dir(replace_invalid_utf8(shown)));
    }
    if (!p.is_absolute()) return GameFolder(p);
    auto read = platform::resolve_dot_dot(p);
    if (!read) return std::unexpected(CloneError::forbidden_dir(replace_invalid_utf8(p.native())));
    return GameFolder(*read);
}

fs::path GameFolder::join(std::string_view rel) const { return join_pieces(path_, rel); }

} // namespace bm

#include "folders/game_folder.hpp"

#include "base/text.hpp"
#include "folders/paths.hpp"

namespace bm {

namespace fs = std::filesystem;

GameFolder::GameFolder(const fs::path& p) {
    for (const auto& part : normalize_path(p)) {
        if (part == ".." && path_.has_root_directory() && !path_.has_relative_path()) continue;
        path_ /= part;
    }
}

std::expected<GameFolder, CloneError> GameFolder::from_page(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) {
        std::string shown;
        for (char c : text)
            shown += c == '\0' ? std::string("\\0") : std::string(1, c);
        return std::unexpected(CloneError::forbidden_dir(replace_invalid_utf8(shown)));
    }
    return GameFolder(fs::path(std::string(text)));
}

fs::path GameFolder::join(std::string_view rel) const { return join_pieces(path_, rel); }

} // namespace bm

#pragma once
// A game folder (an installation, or where one goes): the path the page,
// the picker or the settings named, normalised once when it comes in, so
// every check, file operation and record after it uses the same spelling
// without normalising it again.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace bm {

class GameFolder {
  public:
    // Normalised lexically with ".." above the root dropped. A relative
    // path stays relative: the target checks refuse it.
    explicit GameFolder(const std::filesystem::path& p);

    // A path the page sent: FORBIDDEN_DIR when it holds a NUL (the system
    // would read a shorter path than the one checked).
    static std::expected<GameFolder, CloneError> from_page(std::string_view text);

    // The form every file operation uses.
    const std::filesystem::path& path() const { return path_; }
    // The path with each '/'-separated piece of `rel` appended.
    std::filesystem::path join(std::string_view rel) const;
    // The path as refusals name it.
    std::string text() const { return path_.string(); }

    friend bool operator==(const GameFolder&, const GameFolder&) = default;

  private:
    std::filesystem::path path_;
};

} // namespace bm

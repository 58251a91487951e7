#pragma once
// A game folder (an installation, or where one goes): the path the page,
// the picker, the settings, the launcher's configuration or the move's note
// named, decided once where it comes in (resolve), so every check, file
// operation and record after it acts on the same folder, spelt the same,
// without deciding it again.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace bm {

class GameFolder {
  public:
    // A path decided already (by resolve, or one that holds no ".."):
    // normalised by its spelling, with ".." above the root dropped. A
    // relative path stays relative: the target checks refuse it.
    explicit GameFolder(const std::filesystem::path& p);

    // A path as it comes in. A ".." is taken as the system takes it, from
    // the folder the parts before it lead to through any link: dropping the
    // part before it by spelling could name another folder than the one the
    // game is checked and played in, and uninstall would delete that one. A
    // path without ".." keeps its spelling ("." parts and trailing
    // separators dropped). A relative path, which no check accepts, is only
    // normalised by its spelling. FORBIDDEN_DIR when the system cannot go up
    // where a ".." asks (a link that leads nowhere, a file), and when the
    // path holds a NUL: the system would read a shorter path than the one
    // checked, which the parts after the NUL may not even lead to.
    static std::expected<GameFolder, CloneError> resolve(const std::filesystem::path& p);

    // A path the page sent, resolved.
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

#pragma once
// What a game folder is and where one may be found: discovery on the
// machine, location from a folder the player picked, the start-up decision
// which folder is the game folder, adoption, the suggested copy target and
// free space. The path and marker helpers the rest of the game-folder code
// shares are in folders/paths.hpp and folders/markers.hpp.
//
// Search roots are this system's counterpart of drive letters: the home
// folder and the mount points of real filesystems (platform/volumes.hpp,
// which documents every mapping). Tests replace them with
// QUILLANE_TESTS_SEARCH_ROOTS or pass roots directly.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "files/folder_records.hpp"
#include "folders/markers.hpp"
#include "folders/paths.hpp"

namespace bm {

// ---- discovery -------------------------------------------------------------

std::vector<std::filesystem::path> existing_drive_roots();
// Adds each child folder of `root` that holds the game and is not yet listed;
// a folder left half deleted by a crash is finished, never listed.
void scan_root_for_game(const std::filesystem::path& root, std::vector<std::filesystem::path>& found);
// Folders holding the game under the roots' fixed places and Steam libraries,
// without duplicates, sorted component-wise by bytes.
std::vector<std::filesystem::path> discover_game_dirs(const std::vector<std::filesystem::path>& roots);
// The library path named on one line of a Steam libraryfolders.vdf.
std::optional<std::string> parse_library_folders(std::string_view line);
// The game folder at, above (four levels) or as the one child of `picked`;
// none for a relative `picked`.
std::optional<std::filesystem::path> locate_game_dir(const std::filesystem::path& picked);

// Marks a folder holding the game as managed (an existing readable marker is
// kept as it is). SOURCE_INVALID when the folder does not hold the game.
Result<ManagedInfo> adopt_game_dir(const std::filesystem::path& dir);

// `<best root>/Games/Calderine-CN` for a copy of `source`.
std::filesystem::path default_copy_target(const std::filesystem::path& source,
                                          const std::vector<std::filesystem::path>& roots);

struct GameDirFound {
    std::filesystem::path dir;
};
struct GameDirCopySource {
    std::filesystem::path copy_from;
    std::filesystem::path copy_to;
    std::vector<std::filesystem::path> candidates;
};
struct GameDirNothing {
    std::vector<std::filesystem::path> candidates; // always empty
};
using GameDirResolution = std::variant<GameDirFound, GameDirCopySource, GameDirNothing>;

// The start-up decision (after finishing a crashed delete of the saved
// folder, or of the folder the saved one was moved from): the saved managed
// folder, else the configured
// managed_dir (adopted), else a detected managed folder, else a folder to
// copy from (saved, configured game_dir, first detected) and where to.
GameDirResolution resolve_game_dir(const std::optional<std::filesystem::path>& saved_dir,
                                   const std::optional<std::filesystem::path>& managed_dir,
                                   const std::filesystem::path& game_dir,
                                   const std::vector<std::filesystem::path>& roots);

// Bytes available on the filesystem of the path or its nearest existing
// ancestor; none when nothing exists up to the top.
std::optional<std::uint64_t> free_space_for(const std::filesystem::path& p);

} // namespace bm

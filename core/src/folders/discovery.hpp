#pragma once
// What a game folder is and where one may be found: discovery on the
// machine, location from a folder the player picked, the start-up decision
// which folder is the game folder, adoption, the suggested copy target and
// free space. Also the small path and marker helpers every other part of the
// game-folder code uses.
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

namespace bm {

// File-system probes that treat any error as "no".
bool is_regular(const std::filesystem::path& p);
bool is_dir(const std::filesystem::path& p);

inline constexpr std::string_view GAME_EXE = "MarrowgateGame/Binaries/Win64/MarrowgateClient-Win64-Shipping.exe";
inline constexpr std::string_view GAME_EXE_NAME = "MarrowgateClient-Win64-Shipping.exe";
inline constexpr std::string_view MANAGED_MARKER = ".quillane-managed";
inline constexpr std::string_view COPYING_MARKER = ".quillane-copying";
inline constexpr std::string_view INSTALL_DIR_NAME = "Calderine-CN";
// Added to a folder's name while the folder is deleted.
inline constexpr std::string_view DELETING_SUFFIX = ".quillane-deleting";

// ---- paths -----------------------------------------------------------------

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
// long_path(base) with each '/'-separated piece of `rel` appended.
std::filesystem::path long_join(const std::filesystem::path& base, std::string_view rel);

// A path the page named, in the one form every check, file operation and
// record then uses: FORBIDDEN_DIR when it holds a NUL (the system would read
// a shorter path than the one checked), else normalised lexically with ".."
// above the root dropped, so what is checked is what is used and stored.
std::expected<std::filesystem::path, CloneError> path_from_page(std::string_view text);

// Component-wise prefix test, as spelt (no case folding, no file access).
bool path_starts_with(const std::filesystem::path& p, const std::filesystem::path& prefix);

// ---- markers and records ---------------------------------------------------

// GAME_EXE joined to the folder is an existing regular file.
bool holds_game(const std::filesystem::path& dir);
// MANAGED_MARKER and GAME_EXE are both regular files (the marker is not read).
bool is_managed_game_dir(const std::filesystem::path& dir);
bool has_copying_marker(const std::filesystem::path& dir);
// The parsed MANAGED_MARKER, or none when missing, unreadable or invalid.
std::optional<ManagedInfo> read_managed_info(const std::filesystem::path& dir);

// Writes through a sibling (the extension replaced by "tmp"; for the two
// markers, which have none, ".tmp" added) renamed over the path. A failed
// write deletes the sibling again.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// ---- deleting a whole folder -----------------------------------------------

// `<folder>.quillane-deleting`, beside the folder.
std::filesystem::path deleting_name(const std::filesystem::path& folder);

// Deletes a folder the launcher made (links deleted, never followed) so that
// a crash half way never leaves something that still looks like the
// installation: the folder is first renamed to its deleting name (one step,
// same filesystem), then deleted with its markers last. A delete that fails
// is renamed back, so what remains keeps its name and markers and can be
// deleted again; the leftover of a crash is finished by finish_pending_delete.
Status delete_folder_crash_safe(const std::filesystem::path& folder);

// Finishes the delete of a folder renamed aside by delete_folder_crash_safe:
// its name ends in DELETING_SUFFIX and it still holds a marker (they go
// last) or nothing at all. Anything else is left alone. True when the folder
// is gone afterwards.
bool finish_pending_delete(const std::filesystem::path& leftover);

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

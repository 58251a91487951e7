#pragma once
// What marks a folder as the game's and as the launcher's: the game's
// executable, the launcher's markers and records, and the crash-safe delete
// that takes the markers last.

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "files/folder_records.hpp"

namespace bm {

inline constexpr std::string_view GAME_EXE = "MarrowgateGame/Binaries/Win64/MarrowgateClient-Win64-Shipping.exe";
inline constexpr std::string_view GAME_EXE_NAME = "MarrowgateClient-Win64-Shipping.exe";
inline constexpr std::string_view MANAGED_MARKER = ".quillane-managed";
inline constexpr std::string_view COPYING_MARKER = ".quillane-copying";
inline constexpr std::string_view INSTALL_DIR_NAME = "Calderine-CN";
// Added to a folder's name while the folder is deleted.
inline constexpr std::string_view DELETING_SUFFIX = ".quillane-deleting";

// ---- markers and records ---------------------------------------------------

// GAME_EXE joined to the folder is an existing regular file.
bool holds_game(const std::filesystem::path& dir);
// MANAGED_MARKER and GAME_EXE are both regular files (the marker is not read).
bool is_managed_game_dir(const std::filesystem::path& dir);
bool has_copying_marker(const std::filesystem::path& dir);
// The parsed MANAGED_MARKER, or none when missing, unreadable or invalid.
// Its source is decided as every folder read from a file is
// (GameFolder::resolve), and one that names no folder reads as none, as in a
// folder adopted in place: with a NUL in it the system would read a shorter
// path than the one every check looks at.
std::optional<ManagedInfo> read_managed_info(const std::filesystem::path& dir);
// The folder COPYING_MARKER records as the copy's source, decided the same
// way; none when the marker is missing, unreadable, records none (an
// installation's) or names no folder.
std::optional<std::filesystem::path> read_copying_source(const std::filesystem::path& dir);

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

} // namespace bm

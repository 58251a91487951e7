#pragma once
// Paks and DLLs in the game's load paths that the manifest does not name
// (mods, cheats, leftovers, injected libraries), and moving them aside into
// the launcher's own folders with their relative paths kept.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "files/folder_records.hpp"
#include "server/manifest.hpp"

namespace bm {

// Relative '/'-separated paths as found on disk, sorted; empty unless the
// manifest's version is 2. A file is listed only as spelled exactly: a twin
// in another case (which the game under Wine sees too) is an extra file,
// except where the filesystem ignores case or the listed spelling is
// missing (see rename_case_twins).
std::vector<std::string> find_extra_paks(const std::filesystem::path& game_dir, const Manifest& m);
std::vector<std::string> find_extra_dlls(const std::filesystem::path& game_dir, const Manifest& m);

// Into `.quillane/removed-paks` / `.quillane/removed-dlls`, replacing an
// earlier file moved there under the same path.
Status move_pak_aside(const std::filesystem::path& game_dir, const std::string& rel_path);
Status move_dll_aside(const std::filesystem::path& game_dir, const std::string& rel_path);

// A listed file missing under its exact name whose twin in another case is
// in its folder: the twin is renamed into place, so the check finds the
// file instead of downloading it again. Further twins stay, for the extra
// file search. One entry per rename tried, in manifest order.
struct CaseTwinRename {
    std::string twin;   // relative path as found on disk
    std::string listed; // the manifest path
    std::optional<CoreError> error;
};
std::vector<CaseTwinRename> rename_case_twins(const std::filesystem::path& game_dir, const Manifest& m);

// The part of a synchronisation that fetches nothing, in its order: listed
// removals (also dropped from the cache), case twins renamed into place,
// extra paks and DLLs moved aside; each step logged but a removal that went
// well.
struct TidyOutcome {
    std::vector<std::string> moved_dlls;
    // Listed removals that could not be deleted, then extras that could not
    // be moved aside, all still in place: path, error text.
    std::vector<std::pair<std::string, std::string>> not_moved;
};
TidyOutcome tidy_game_files(const std::filesystem::path& game_dir, const Manifest& m, VerifyCache& cache);

using MoveResult = std::vector<std::pair<std::string, std::optional<CoreError>>>;

} // namespace bm

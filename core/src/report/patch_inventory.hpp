#pragma once
// Which patch files the game folder really holds: the paks named in the
// pak list with their signatures, the DLLs and files of the Win64 folder,
// the list's own text, and the client executable's SHA-256. Only metadata
// is read, apart from the list file and the executable's digest.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace bm {

inline constexpr std::size_t kPakListChars = 16'384;
inline constexpr std::size_t kMaxDllFacts = 200;
inline constexpr std::size_t kMaxWin64Facts = 300;

struct FileFact {
    std::string name; // as listed, never a full path
    bool present = false;
    std::optional<std::uint64_t> size;   // exactly when present
    std::optional<std::string> modified; // UTC time text, exactly when present
};

struct PatchInventory {
    std::vector<FileFact> paks; // each listed pak, then its .sig
    std::vector<FileFact> dlls;
    std::optional<std::string> quillane_paks_txt;
    std::vector<FileFact> win64;
    std::optional<std::string> exe_sha256;
};

// Facts of the path (links followed) under `name`. Never fails.
FileFact file_fact(const std::filesystem::path& p, std::string name);
// Never fails: problems show as empty lists, absent values or facts with
// present false.
PatchInventory patch_inventory(const std::filesystem::path& game_dir);

// {"name","present","size","modified"}; absent values are null.
json::OValue file_fact_json(const FileFact& f);
// {"paks","dlls","quillane_paks_txt","win64","exe_sha256"}.
json::OValue patch_inventory_json(const PatchInventory& inv);

} // namespace bm

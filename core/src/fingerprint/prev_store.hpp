#pragma once
// Where the previous snapshot lives: fp-prev.json in the data folder and the
// same text in the registry value "fp_prev", so it survives losing either
// (a deleted data folder, a cleaned registry). Reading takes the newer valid
// copy.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fingerprint/prev.hpp"

namespace bm {

inline constexpr std::string_view kPrevRegistryKey = "Software\\cn.brightmere.launcher";
inline constexpr std::string_view kPrevRegistryValue = "fp_prev";

struct PrevStore {
    std::filesystem::path path; // <data folder>/fp-prev.json
    bool use_registry = true;
};

// No input or output; cannot fail.
PrevStore prev_store_new(const std::filesystem::path& data_dir);

// What a load found: the newer valid copy, and why a copy that exists was
// not taken (a broken file, a registry value of another type...), for the
// caller's log. A missing copy is no reason.
struct LoadedPrev {
    std::optional<Prev> prev;
    std::vector<std::string> ignored;
};
LoadedPrev load_prev_noting(const PrevStore& store);
// The newer valid copy, or nothing.
std::optional<Prev> load_prev(const PrevStore& store);

// Writes both copies; one error text per copy that failed ("encode: ...",
// "file: ...", "registry: ..."). Saves are serialised: they share the
// temporary file.
std::vector<std::string> save_prev(const PrevStore& store, const Prev& prev);

} // namespace bm

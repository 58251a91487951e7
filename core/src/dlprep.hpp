#pragma once
// Shared preparation of the download, synchronisation and check jobs: where
// the manifest comes from, what the launcher context records about a job,
// and how the job's outcome reaches the game-state request headers.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "manifest.hpp"

namespace bm {

inline constexpr const char* kManifestFileVar = "QUILLANE_MANIFEST_FILE";

// The manifest from the file named by QUILLANE_MANIFEST_FILE (read on every
// call, checked like a server's), else from `from_server`. A file that cannot
// be read is CoreError::Config "QUILLANE_MANIFEST_FILE: {}".
Result<Manifest> load_manifest_or(const std::function<Result<Manifest>()>& from_server);

// The launcher-context section "download" for a job about to run.
nlohmann::json download_context(const Manifest& manifest, const std::vector<std::string>& configured_sources,
                                std::string_view action, const std::optional<std::string>& game_dir,
                                std::uint64_t now_secs);

// "ok" when the job succeeded, else "paused" when the player paused it, else
// "failed".
std::string_view sync_outcome(bool succeeded, bool paused);

} // namespace bm

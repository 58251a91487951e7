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

#include "base/error.hpp"
#include "files/download.hpp"
#include "files/preferred_addresses.hpp"
#include "server/manifest.hpp"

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

// load_manifest_or with a fresh API client on `server_base` as the server.
Result<Manifest> load_manifest_from(std::string_view server_base);

// Records the context section "download" (time: now).
void write_download_context(const Manifest& manifest, const std::vector<std::string>& configured_sources,
                            std::string_view action, const std::optional<std::string>& game_dir);

struct PreparedDownloader {
    std::unique_ptr<Downloader> downloader;
    std::uint64_t files_parallel = 1; // 1..8
};

// Builds the job's downloader (30 s read/write time-outs, 300 ms retry delay,
// 2 retries per source, the manifest's tuning) with the preferred addresses
// of the selection when it yields any, stopping when `pause` becomes true.
// Records the context section "cfpick" whenever the selection made a report.
// `agent_options` adjusts the downloader's agent (tests: CA bundle, resolver),
// `selection` what the address selection reaches outside itself.
PreparedDownloader prepare_downloader(const Manifest& manifest, const std::vector<std::string>& configured_sources,
                                      const std::string& server_base, std::shared_ptr<std::atomic<bool>> pause,
                                      const platform::HttpAgentOptions& agent_options = {},
                                      const SelectionStages& selection = {});

// The selection's log: standard error and the launcher log.
void cfpick_log(const std::string& message);
// Starts the report's upload on a detached thread and returns at once.
void spawn_cfpick_upload(const std::string& server_base, const PreferIpReport& report);

// Records the job's outcome in x-game-sync and the folder's verified release
// in x-game-release.
void set_sync_state_headers(const std::filesystem::path& game_dir, bool succeeded, const std::atomic<bool>& pause);

// "ok" when the job succeeded, else "paused" when the player paused it, else
// "failed".
std::string_view sync_outcome(bool succeeded, bool paused);

} // namespace bm

#pragma once
// What the download, synchronisation and check jobs do before the engine
// runs and after it ends: where the manifest comes from, what the launcher
// context records about a job, the job's downloader with its preferred
// addresses, how a full disk is explained, and how the job's outcome reaches
// the game-state request headers.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "base/error.hpp"
#include "files/download.hpp"
#include "files/folder_records.hpp"
#include "files/preferred_addresses.hpp"
#include "folders/game_folder.hpp"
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

// Records the job's outcome in x-game-sync and the folder's verified release
// in x-game-release.
void set_sync_state_headers(const std::filesystem::path& game_dir, bool succeeded, const std::atomic<bool>& pause);

// "ok" when the job succeeded, else "paused" when the player paused it, else
// "failed".
std::string_view sync_outcome(bool succeeded, bool paused);

} // namespace bm

// The same steps as the command layer's jobs call them, on the application
// state.
namespace bm::app {

// From QUILLANE_MANIFEST_FILE when set, else from the chosen server.
Result<Manifest> load_manifest(const AppState& state);

// Records the context section "download" (time: now); `action` is "install",
// "sync", "verify" or "check".
void write_download_context(const AppState& state, const Manifest& manifest, std::string_view action,
                            const std::optional<std::filesystem::path>& game_dir);

// The job's downloader, stopped by `pause` (the state's download_pause), and
// the number of files downloaded at the same time; the address selection
// remembers its measurement in the state.
PreparedDownloader apply_prefer_ips(const AppState& state, const Manifest& manifest,
                                    std::shared_ptr<std::atomic<bool>> pause);

// A download that found the disk full ends with the problem the install
// preview shows for too little space, counted as the preview counts it;
// every other error is returned as it is.
CoreError explain_disk_full(CoreError e, const Manifest& manifest, const GameFolder& dir);
// The same for a synchronisation of an installed game, which needs only
// what it still has to write: the listed files that `cache` (as the sync
// left it) does not vouch for, less their stored parts. The space margin of
// an installation is not added: a small repair must not ask for gigabytes.
CoreError explain_sync_disk_full(CoreError e, const Manifest& manifest, const std::filesystem::path& dir,
                                 const VerifyCache& cache);

} // namespace bm::app

#pragma once
// The download preparation steps as the command layer's jobs call them, on
// the application state.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "app_state.hpp"
#include "files/download_preparation.hpp"
#include "files/folder_records.hpp"

namespace bm::app {

// From QUILLANE_MANIFEST_FILE when set, else from the chosen server.
Result<Manifest> load_manifest(const AppState& state);

// The context section "download"; `action` is "install", "sync", "verify" or
// "check".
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
CoreError explain_disk_full(CoreError e, const Manifest& manifest, const std::filesystem::path& dir);
// The same for a synchronisation of an installed game, which needs only
// what it still has to write: the listed files that `cache` (as the sync
// left it) does not vouch for, less their stored parts. The space margin of
// an installation is not added: a small repair must not ask for gigabytes.
CoreError explain_sync_disk_full(CoreError e, const Manifest& manifest, const std::filesystem::path& dir,
                                 const VerifyCache& cache);

} // namespace bm::app

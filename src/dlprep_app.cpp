/*
 * Adapts the application state to the manifest, context and downloader steps, taking the server
 * base and configured sources from the state's config.
 */
#include "dlprep_app.hpp"

namespace bm::app {

Result<Manifest> load_manifest(const AppState& state) { return load_manifest_from(server_base(state.config)); }

void write_download_context(const AppState& state, const Manifest& manifest, std::string_view action,
                            const std::optional<std::filesystem::path>& game_dir) {
    std::optional<std::string> shown;
    // Only a known game folder is recorded, in its display form; without one the context gets no
    // folder.
    if (game_dir) shown = display_path(*game_dir);
    bm::write_download_context(manifest, state.config.sources, action, shown);
}

PreparedDownloader apply_prefer_ips(const AppState& state, const Manifest& manifest,
                                    std::shared_ptr<std::atomic<bool>> pause) {
    return prepare_downloader(manifest, state.config.sources, std::string(server_base(state.config)), std::move(pause));
}

} // namespace bm::app

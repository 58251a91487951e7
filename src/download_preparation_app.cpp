/*
 * Runs the preparation steps on the application state: its config supplies the server base and
 * sources, and its prefer_ips memory feeds the address selection. The disk-full explanations
 * recount the space an install or a sync still needs.
 */
#include "download_preparation_app.hpp"

#include <algorithm>

#include "files/download.hpp"
#include "files/verify.hpp"
#include "folders/discovery.hpp"
#include "folders/rules.hpp"
#include "platform/file.hpp"

namespace bm::app {

Result<Manifest> load_manifest(const AppState& state) { return load_manifest_from(server_base(state.config)); }

void write_download_context(const AppState& state, const Manifest& manifest, std::string_view action,
                            const std::optional<std::filesystem::path>& game_dir) {
    std::optional<std::string> shown;
    // The game folder is recorded in its display form; without one the context gets no folder.
    if (game_dir) shown = display_path(*game_dir);
    bm::write_download_context(manifest, state.config.sources, action, shown);
}

PreparedDownloader apply_prefer_ips(const AppState& state, const Manifest& manifest,
                                    std::shared_ptr<std::atomic<bool>> pause) {
    return prepare_downloader(manifest, state.config.sources, std::string(server_base(state.config)), std::move(pause),
                              {}, {.cache = &state.prefer_ips});
}

CoreError explain_disk_full(CoreError e, const Manifest& manifest, const std::filesystem::path& dir) {
    if (!e.disk_full) return e;
    const std::uint64_t missing = remaining_install_bytes(manifest, dir);
    // The margin is added with saturation, so the need never wraps below the missing count.
    const std::uint64_t need = missing > UINT64_MAX - kSpaceMarginBytes ? UINT64_MAX : missing + kSpaceMarginBytes;
    return CoreError::from_clone(CloneError::no_space(need, free_space_for(dir).value_or(0)));
}

CoreError explain_sync_disk_full(CoreError e, const Manifest& manifest, const std::filesystem::path& dir,
                                 const VerifyCache& cache) {
    if (!e.disk_full) return e;
    std::uint64_t need = 0;
    for (const auto& f : manifest.files) {
        auto path = safe_join(dir, f.path);
        if (!path) continue;
        auto attrs = platform::file_attrs_nofollow(*path);
        if (attrs && attrs->regular && cache_entry_matches(cache, f.path, *attrs, f.sha256)) continue;
        // Clamped so a stored part larger than the listed size leaves 0: size 100 with 30 stored
        // needs 70.
        const std::uint64_t left = f.size - std::min(f.size, stored_part_bytes(f, *path));
        need = need > UINT64_MAX - left ? UINT64_MAX : need + left;
    }
    return CoreError::from_clone(CloneError::no_space(need, free_space_for(dir).value_or(0)));
}

} // namespace bm::app

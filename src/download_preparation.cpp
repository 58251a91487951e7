/*
 * Gets each job ready: the manifest from an environment-named file or from the server, the context
 * sections that describe the job, and a downloader built from a fixed plan, the manifest's tuning
 * and the preferred-address selection, whose report is recorded and uploaded in the background.
 * After a job, the disk-full explanations recount what is left to write, and the sync headers
 * record the outcome.
 */
#include "download_preparation.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/url.hpp"
#include "files/download.hpp"
#include "files/verify.hpp"
#include "folders/discovery.hpp"
#include "folders/install.hpp"
#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/file.hpp"
#include "platform/fs.hpp"
#include "server/api.hpp"
#include "services/background.hpp"
#include "services/context.hpp"
#include "services/log.hpp"

namespace bm {

namespace {

// The selection's log: standard error and the launcher log.
void cfpick_log(const std::string& message) { app_log(message); }

// Starts the report's upload on a detached thread and returns at once.
void spawn_cfpick_upload(const std::string& server_base, const PreferIpReport& report) {
    // The report becomes sorted JSON before the thread starts and is moved into the task with a
    // copy of the base, so the thread owns what it uses.
    nlohmann::json body = json::to_sorted(report_json_or_null(report));
    auto started = start_background("cfpick upload",
                                    [base = server_base, body = std::move(body)] { cfpick_upload_task(base, body); });
    // A thread that cannot start costs only the upload; the download goes on.
    if (!started) app_log(fmt::format("cfpick upload failed (ignored): {}", started.error().display()));
}

} // namespace

Result<Manifest> load_manifest_or(const std::function<Result<Manifest>()>& from_server) {
    const auto path = platform::env(kManifestFileVar);
    if (!path) return from_server();
    // Every local-file failure is a config error prefixed with the variable's name, e.g.
    // "QUILLANE_MANIFEST_FILE: stream did not contain valid UTF-8".
    const auto config_error = [](std::string_view why) {
        return CoreError::config(fmt::format("{}: {}", kManifestFileVar, why));
    };
    auto bytes = platform::read_file(*path);
    if (!bytes) return fail(config_error(bytes.error().text));
    if (!is_valid_utf8(*bytes)) return fail(config_error("stream did not contain valid UTF-8"));
    return load_manifest_file(*bytes);
}

nlohmann::json download_context(const Manifest& manifest, const std::vector<std::string>& configured_sources,
                                std::string_view action, const std::optional<std::string>& game_dir,
                                std::uint64_t now_secs) {
    nlohmann::json sources = nlohmann::json::array();
    for (const auto& s : effective_sources(manifest, configured_sources))
        sources.push_back(url_host(s));
    const auto params = effective_download_params(manifest);
    nlohmann::json v = nlohmann::json::object();
    v["action"] = action;
    // Absent optional fields become JSON null, so every key is present in each section.
    v["manifest_version"] = manifest.version ? nlohmann::json(*manifest.version) : nlohmann::json(nullptr);
    v["release"] = manifest.release ? nlohmann::json(*manifest.release) : nlohmann::json(nullptr);
    v["files"] = manifest.files.size();
    // Integer division into decimal megabytes: 2,499,999 bytes records 2.
    v["total_mb"] = manifest_total_bytes(manifest) / 1'000'000;
    v["sources"] = std::move(sources);
    v["params"] = {{"files", params.files}, {"chunks", params.chunks}, {"chunk_mb", params.chunk_mb}};
    v["game_dir"] = game_dir ? nlohmann::json(*game_dir) : nlohmann::json(nullptr);
    v["at"] = now_secs;
    return v;
}

std::string_view sync_outcome(bool succeeded, bool paused) {
    if (succeeded) return "ok";
    return paused ? "paused" : "failed";
}

PreparedDownloader prepare_downloader(const Manifest& manifest, const std::vector<std::string>& configured_sources,
                                      const std::string& server_base, std::shared_ptr<std::atomic<bool>> pause,
                                      const platform::HttpAgentOptions& agent_options,
                                      const SelectionStages& selection) {
    DownloaderPlan plan;
    plan.sources = effective_sources(manifest, configured_sources);
    plan.timeout = std::chrono::seconds(30);
    plan.retry_delay_ms = 300;
    plan.retries = 2;
    PreparedDownloader out;
    out.files_parallel = download_plan(plan, effective_download_params(manifest));

    // The selection logs through cfpick_log and hands any report to spawn_cfpick_upload for a
    // background upload.
    auto pick = pick_preferred_ips(
        plan.sources, manifest, cfpick_log,
        [base = server_base](const PreferIpReport& r) { spawn_cfpick_upload(base, r); }, selection);
    // The cfpick section is written whenever the selection returned a result, even one with no
    // addresses.
    if (pick) set_context("cfpick", json::to_sorted(report_json_or_null(pick->report)));
    // Preferred addresses are used only when the result carries them; otherwise a plain downloader
    // is built from the same plan.
    if (pick && pick->ips)
        out.downloader = new_downloader_with_preferred_ips(std::move(plan), std::move(*pick->ips), agent_options);
    else
        out.downloader = new_downloader(std::move(plan), agent_options);
    // The shared pause flag becomes the downloader's cancel flag, so setting it true stops this
    // downloader.
    replace_cancel_flag(*out.downloader, std::move(pause));
    return out;
}

void set_sync_state_headers(const std::filesystem::path& game_dir, bool succeeded, const std::atomic<bool>& pause) {
    // The pause flag is read once here; a pause after this call is not reflected.
    set_game_sync(sync_outcome(succeeded, pause.load()));
    const auto cache = load_verify_cache(game_dir);
    set_game_release(cache.release ? std::optional<std::string_view>(*cache.release) : std::nullopt);
}

} // namespace bm

namespace bm::app {

Result<Manifest> load_manifest(const AppState& state) {
    // The server client is built only when the variable is unset, inside the callback.
    return load_manifest_or([&] { return ApiClient(server_base(state.config)).game_files(); });
}

void write_download_context(const AppState& state, const Manifest& manifest, std::string_view action,
                            const std::optional<std::filesystem::path>& game_dir) {
    std::optional<std::string> shown;
    if (game_dir) shown = display_path(*game_dir);
    set_context("download", download_context(manifest, state.config.sources, action, shown, platform::unix_seconds()));
}

PreparedDownloader apply_prefer_ips(const AppState& state, const Manifest& manifest,
                                    std::shared_ptr<std::atomic<bool>> pause) {
    // Default agent options; the selection's cache points at state.prefer_ips, so its measurement
    // stays in the state between jobs.
    return prepare_downloader(manifest, state.config.sources, std::string(server_base(state.config)), std::move(pause),
                              {}, {.cache = &state.prefer_ips});
}

CoreError explain_disk_full(CoreError e, const Manifest& manifest, const GameFolder& dir) {
    if (!e.disk_full) return e;
    const std::uint64_t missing = remaining_install_bytes(manifest, dir);
    // Saturating add: a missing count within kSpaceMarginBytes of UINT64_MAX yields UINT64_MAX
    // instead of wrapping.
    const std::uint64_t need = missing > UINT64_MAX - kSpaceMarginBytes ? UINT64_MAX : missing + kSpaceMarginBytes;
    return CoreError::from_clone(CloneError::no_space(need, free_space_for(dir.path()).value_or(0)));
}

CoreError explain_sync_disk_full(CoreError e, const Manifest& manifest, const std::filesystem::path& dir,
                                 const VerifyCache& cache) {
    if (!e.disk_full) return e;
    std::uint64_t need = 0;
    for (const auto& f : manifest.files) {
        // A listed path that does not join safely under the folder adds nothing to the count.
        auto path = safe_join(dir, f.path);
        if (!path) continue;
        auto attrs = platform::file_attrs_nofollow(*path);
        // A regular file, checked without following links, that the cache still vouches for needs
        // no space.
        if (attrs && attrs->regular && cache_entry_matches(cache, f.path, *attrs, f.sha256)) continue;
        // What remains after the stored part, clamped at zero: size 100 with 30 stored leaves 70,
        // with 150 stored leaves 0.
        const std::uint64_t left = f.size - std::min(f.size, stored_part_bytes(f, *path));
        need = need > UINT64_MAX - left ? UINT64_MAX : need + left;
    }
    return CoreError::from_clone(CloneError::no_space(need, free_space_for(dir).value_or(0)));
}

} // namespace bm::app

/*
 * Prepares download jobs: the manifest comes from a local file when the environment names one,
 * otherwise from the server callback; download_context builds the JSON section describing a job,
 * and sync_outcome names its result.
 */
#include "dlprep.hpp"

#include <fmt/format.h>

#include "log.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "text.hpp"

namespace bm {

Result<Manifest> load_manifest_or(const std::function<Result<Manifest>()>& from_server) {
    // Looked up on every call, so setting or clearing the variable takes effect on the next job.
    const auto path = platform::env(kManifestFileVar);
    if (!path) return from_server();
    const auto config_error = [](std::string_view why) {
        return CoreError::config(fmt::format("{}: {}", kManifestFileVar, why));
    };
    auto bytes = platform::read_file(*path);
    // A read error keeps its text behind the variable's name.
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
    // A missing version or release is recorded as null.
    v["manifest_version"] = manifest.version ? nlohmann::json(*manifest.version) : nlohmann::json(nullptr);
    v["release"] = manifest.release ? nlohmann::json(*manifest.release) : nlohmann::json(nullptr);
    v["files"] = manifest.files.size();
    // Whole decimal megabytes, truncated: 2,999,999 bytes gives 2.
    v["total_mb"] = manifest_total_bytes(manifest) / 1'000'000;
    v["sources"] = std::move(sources);
    v["params"] = {{"files", params.files}, {"chunks", params.chunks}, {"chunk_mb", params.chunk_mb}};
    v["game_dir"] = game_dir ? nlohmann::json(*game_dir) : nlohmann::json(nullptr);
    v["at"] = now_secs;
    return v;
}

std::string_view sync_outcome(bool succeeded, bool paused) {
    // Success wins over paused.
    if (succeeded) return "ok";
    return paused ? "paused" : "failed";
}

} // namespace bm

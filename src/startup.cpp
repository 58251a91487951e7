#include "startup.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/url.hpp"
#include "base/version.hpp"
#include "device_reports.hpp"
#include "fingerprint/services.hpp"
#include "platform/clock.hpp"
#include "server/api.hpp"
#include "services/background.hpp"
#include "services/context.hpp"
#include "services/log.hpp"

namespace bm::app {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Choice {
    std::vector<std::string> candidates;
    std::optional<std::string> chosen;
};

Choice choose(const std::optional<EndpointList>& list, const LauncherConfig& config, const StartupOptions& opt) {
    Choice c;
    c.candidates = normalize_server_list(list, config.servers, config.server);
    if (auto i = pick_first_reachable(c.candidates, opt.pick_budget, opt.probe)) c.chosen = c.candidates[*i];
    return c;
}

} // namespace

std::vector<std::string> collect_url_hosts(const std::vector<std::string>& urls) {
    std::vector<std::string> out;
    out.reserve(urls.size());
    for (const auto& u : urls)
        out.push_back(url_host(u));
    return out;
}

namespace {

// The endpoint choice of one start: the candidates, the one chosen, the
// signed list it was made from and whether that list was downloaded now.
struct EndpointChoice {
    Choice choice;
    std::optional<EndpointList> list;
    bool list_accepted = false;
};

// A round of probes over the cached list and the configured servers; with
// a key and nothing reachable, the signed lists are downloaded and a second
// round follows.
EndpointChoice choose_endpoint(const LauncherConfig& config, const fs::path& data_dir,
                               const std::optional<std::string>& key, const StartupOptions& opt) {
    EndpointChoice out;
    const fs::path cache = endpoints_cache_path(data_dir);
    if (key) out.list = load_cached_endpoints(cache, *key);
    out.choice = choose(out.list, config, opt);
    if (out.choice.chosen || !key) return out;
    if (auto fetched = fetch_endpoint_lists(cache, endpoint_list_urls(config), *key, ListRound::Startup)) {
        out.list = std::move(fetched);
        out.list_accepted = true;
    }
    out.choice = choose(out.list, config, opt);
    return out;
}

// The choice line of the log and the context section "endpoints".
void record_choice(const EndpointChoice& e, Clock::time_point t0) {
    const auto hosts = collect_url_hosts(e.choice.candidates);
    const std::optional<std::string> chosen_host =
        e.choice.chosen ? std::optional<std::string>(url_host(*e.choice.chosen)) : std::nullopt;
    app_log(fmt::format("endpoints: chose {} from {} (list seq {}) in {} ms", chosen_host.value_or("none"),
                        quoted_list(hosts), e.list ? std::to_string(e.list->seq) : std::string("-"),
                        platform::ms_since(t0)));
    nlohmann::json section = nlohmann::json::object();
    section["candidates"] = hosts;
    section["chosen"] = chosen_host ? nlohmann::json(*chosen_host) : nlohmann::json(nullptr);
    section["list_seq"] = e.list ? nlohmann::json(e.list->seq) : nlohmann::json(nullptr);
    section["ms"] = platform::ms_since(t0);
    set_context("endpoints", std::move(section));
}

// The background refresh of the signed list: the configured list URLs
// unless a list was downloaded at this start, then the chosen endpoint's own.
Status start_endpoint_refresh(const EndpointChoice& e, const LauncherConfig& config, const fs::path& data_dir,
                              const std::string& key, const StartupOptions& opt) {
    std::vector<std::string> refresh_urls;
    if (!e.list_accepted) refresh_urls = endpoint_list_urls(config);
    if (e.choice.chosen) refresh_urls.push_back(*e.choice.chosen + "/launcher/api/endpoints");
    return opt.start_thread("endpoint refresh",
                            [data_dir, refresh_urls, key] { endpoints_refresh_task(data_dir, refresh_urls, key); });
}

// The fingerprint's collection in the background; without its thread the
// launcher goes on without a fingerprint.
void start_fingerprint(AppState& state, const fs::path& data_dir, const StartupOptions& opt) {
    state.fingerprint =
        opt.fingerprint ? opt.fingerprint : std::make_shared<DeviceReports>(std::make_shared<DeviceFingerprint>());
    const auto fp = state.fingerprint;
    fp->prev_store_new(data_dir);
    fp->start_fingerprint_collection();
    if (auto started = opt.start_thread("fingerprint", [fp] { fp->fingerprint_collect_task(); }); !started)
        app_log(
            fmt::format("fingerprint: collect task not started, going on without it: {}", started.error().display()));
}

} // namespace

Result<std::shared_ptr<AppState>> setup(const LauncherConfig& loaded, const StartupOptions& opt) {
    // One resolution serves the settings, the log and every later step.
    auto resolved = opt.data_dir();
    if (!resolved) return fail(std::move(resolved.error()));
    const fs::path data_dir = *resolved;
    init_logging(data_dir / "logs");
    app_log(fmt::format("launcher {} start (instance {}), server {}", kLauncherVersion, client_identity().instance,
                        url_host(loaded.server)));

    std::shared_ptr<TokenStore> token_store = opt.open_token_store();
    const auto warnings = kook_only_migration(*token_store, MarkerFile{data_dir / kMigrationMarker});
    for (const auto& w : warnings)
        app_log(fmt::format("kook-only migration: {}", w));

    LauncherConfig config = loaded;
    const std::optional<std::string> key = opt.updater_key;
    if (!key) app_log("no update key in this build: updates are neither looked up nor installed");
    const auto t0 = Clock::now();
    std::vector<std::string> update_inputs;
    if (config.update_url) update_inputs.push_back(*config.update_url);
    update_inputs.insert(update_inputs.end(), config.update_urls.begin(), config.update_urls.end());

    const EndpointChoice endpoint = choose_endpoint(config, data_dir, key, opt);
    record_choice(endpoint, t0);
    if (endpoint.choice.chosen) config.server = *endpoint.choice.chosen;
    if (key) {
        if (auto started = start_endpoint_refresh(endpoint, config, data_dir, *key, opt); !started)
            return fail(std::move(started.error()));
    }

    auto state = std::make_shared<AppState>();
    state->update_endpoints = update_endpoints(endpoint.choice.chosen, endpoint.list, update_inputs);
    state->updater_key = key;
    state->config = std::move(config);
    state->settings_path = data_dir / "settings.json";
    state->token_store = std::move(token_store);
    state->stored_token_usable = warnings.empty();
    state->game_exe = opt.game_exe;

    std::error_code ec;
    fs::remove_all(data_dir / "report-tmp", ec); // absent or stuck: the next start tries again

    finish_pending_move(*state);
    refresh_game_dir_state(*state);
    start_fingerprint(*state, data_dir, opt);
    if (opt.register_state) opt.register_state(state);
    return state;
}

} // namespace bm::app

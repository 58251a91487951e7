#include "startup.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/url.hpp"
#include "device_reports.hpp"
#include "fingerprint/hooks.hpp"
#include "server/api.hpp"
#include "services/background.hpp"
#include "services/context.hpp"
#include "services/log.hpp"

#ifndef BM_VERSION
#define BM_VERSION "26.1115.1"
#endif

namespace bm::app {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::uint64_t ms_since(Clock::time_point t0) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += '"' + items[i] + '"';
    }
    return out + "]";
}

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

Result<std::shared_ptr<AppState>> setup(const LauncherConfig& loaded, const StartupOptions& opt) {
    auto first = opt.data_dir();
    if (!first) return fail(std::move(first.error()));
    const fs::path settings_path = *first / "settings.json";
    auto resolved = opt.data_dir();
    if (!resolved) return fail(std::move(resolved.error()));
    const fs::path data_dir = *resolved;
    init_logging(data_dir / "logs");

    app_log(fmt::format("launcher {} start (instance {}), server {}", BM_VERSION, client_identity().instance,
                        url_host(loaded.server)));

    std::shared_ptr<TokenStore> token_store = opt.open_token_store();
    const auto warnings = kook_only_migration(*token_store, MarkerFile{data_dir / kMigrationMarker});
    for (const auto& w : warnings)
        app_log(fmt::format("kook-only migration: {}", w));

    LauncherConfig config = loaded;
    const std::optional<std::string> key = opt.updater_key;
    const auto t0 = Clock::now();

    const fs::path cache = endpoints_cache_path(data_dir);
    std::optional<EndpointList> list = key ? load_cached_endpoints(cache, *key) : std::nullopt;

    std::vector<std::string> update_inputs;
    if (config.update_url) update_inputs.push_back(*config.update_url);
    update_inputs.insert(update_inputs.end(), config.update_urls.begin(), config.update_urls.end());

    Choice choice = choose(list, config, opt);

    bool list_accepted = false;
    if (!choice.chosen && key) {
        for (const auto& url : endpoint_list_urls(config)) {
            auto body = fetch_endpoint_list(url);
            if (!body) {
                app_log(fmt::format("endpoints: list from {} rejected: {}", url_host(url), body.error().display()));
                continue;
            }
            auto accepted = accept_endpoint_list(cache, *body, *key);
            if (!accepted) {
                app_log(fmt::format("endpoints: list from {} rejected: {}", url_host(url), accepted.error().display()));
                continue;
            }
            if (!*accepted) {
                app_log(fmt::format("endpoints: list from {} is older than cache, ignored", url_host(url)));
                continue;
            }
            app_log(fmt::format("endpoints: list seq {} from {}", (*accepted)->seq, url_host(url)));
            list = std::move(**accepted);
            list_accepted = true;
            break;
        }
        choice = choose(list, config, opt);
    }

    const auto hosts = collect_url_hosts(choice.candidates);
    const std::optional<std::string> chosen_host =
        choice.chosen ? std::optional<std::string>(url_host(*choice.chosen)) : std::nullopt;
    app_log(fmt::format("endpoints: chose {} from {} (list seq {}) in {} ms", chosen_host.value_or("none"),
                        quoted_list(hosts), list ? std::to_string(list->seq) : std::string("-"), ms_since(t0)));
    nlohmann::json section = nlohmann::json::object();
    section["candidates"] = hosts;
    section["chosen"] = chosen_host ? nlohmann::json(*chosen_host) : nlohmann::json(nullptr);
    section["list_seq"] = list ? nlohmann::json(list->seq) : nlohmann::json(nullptr);
    section["ms"] = ms_since(t0);
    set_context("endpoints", std::move(section));

    if (choice.chosen) config.server = *choice.chosen;

    if (key) {
        std::vector<std::string> refresh_urls;
        if (!list_accepted) refresh_urls = endpoint_list_urls(config);
        if (choice.chosen) refresh_urls.push_back(*choice.chosen + "/launcher/api/endpoints");
        auto started = opt.start_thread("endpoint refresh", [data_dir, refresh_urls, k = *key] {
            endpoints_refresh_task(data_dir, refresh_urls, k);
        });
        if (!started) return fail(std::move(started.error()));
    }

    auto state = std::make_shared<AppState>();
    state->update_endpoints = update_endpoints(choice.chosen, list, update_inputs);
    state->updater_key = key;
    state->config = std::move(config);
    state->settings_path = settings_path;
    state->token_store = std::move(token_store);
    state->stored_token_usable = warnings.empty();
    state->game_exe = opt.game_exe;

    std::error_code ec;
    fs::remove_all(data_dir / "report-tmp", ec); // absent or stuck: the next start tries again

    finish_pending_move(*state);
    refresh_game_dir_state(*state);

    state->fingerprint =
        opt.fingerprint ? *opt.fingerprint : device_report_hooks(std::make_shared<DeviceFingerprint>());
    const auto& fp = state->fingerprint;
    fp.prev_store_new(data_dir);
    fp.start_fingerprint_collection();
    if (auto started = opt.start_thread("fingerprint", fp.fingerprint_collect_task); !started)
        app_log(
            fmt::format("fingerprint: collect task not started, going on without it: {}", started.error().display()));

    if (opt.register_state) opt.register_state(state);
    return state;
}

} // namespace bm::app

// Server information commands: news, server status, the relay check, the
// launcher's own facts, and opening links.
#include "commands/handlers.hpp"

#include <chrono>

#include <fmt/format.h>

#include "base/version.hpp"
#include "commands/records.hpp"
#include "commands/runtime.hpp"
#include "platform/clock.hpp"
#include "report/netprobe.hpp"
#include "server/api.hpp"
#include "services/config.hpp"
#include "services/context.hpp"
#include "services/log.hpp"

namespace bm::commands {

// The server's news body goes to the page as it came: read back, its
// numbers, member order and repeated members would not survive.
Reply news(Call& call, const AppStateRef& state) {
    const std::string base(server_base(state->config));
    auto feed = run_job([base] { return api_news(ApiClient(base)); });
    if (!feed) return std::unexpected(feed.error());
    if (!*feed) return std::unexpected(error_to_ui_string(feed->error()));
    call.answer_later().resolve_json_text(std::move(**feed));
    return json::OValue();
}

Reply net_status(Call&, const AppStateRef& state) {
    const auto& app = state;
    const std::string base(server_base(app->config));
    auto store = app->token_store;
    auto status = run_job([app, store, base] {
        const ApiClient client(base);
        const auto token = store->get();
        const auto started = std::chrono::steady_clock::now();
        auto reply = client.server_status();
        if (!reply) return NetStatus{};
        NetStatus out{reply->ok, reply->players_online.value_or(0), platform::ms_since(started), reply->service};
        // A token the server once refused gets the public notice until the
        // next login, so the refusal is asked (and logged) once per token.
        if (!token || !reply->service || app->service_auth_denied() == token) return out;
        auto own = client.service_state(token);
        if (own) {
            out.service = std::move(*own);
        } else if (own.error().is(CoreError::Kind::Api) && own.error().text == "AUTH") {
            app_log("launcher/api/service: AUTH, using the public service state until next login");
            app->set_service_auth_denied(*token);
        }
        return out;
    });
    if (!status) return std::unexpected(status.error());
    return json::to_value(*status);
}

namespace {

constexpr std::chrono::milliseconds kRelayCheckTimeout{3000};

std::optional<std::uint64_t> connect_ms(const RelayResult& results, std::uint16_t port) {
    const ProbeResult* r = relay_result_for(results, port);
    return r != nullptr && r->ok ? r->ms : std::nullopt;
}

std::string shown_ms(const std::optional<std::uint64_t>& ms) { return ms ? fmt::format("{}ms", *ms) : "FAIL"; }

nlohmann::json ms_json(const std::optional<std::uint64_t>& ms) { return ms ? nlohmann::json(*ms) : nlohmann::json(); }

} // namespace

// Whether the game's relay answers on its ports; no relay address (or no
// answer from the server about it) is no check at all.
Reply relay_check(Call&, const AppStateRef& state) {
    const std::string base(server_base(state->config));
    auto check = run_job([base]() -> std::optional<RelayCheck> {
        auto hosts = ApiClient(base).hosts_config();
        if (!hosts || hosts->ip.empty()) return std::nullopt;
        const auto results = probe_relay_ports(hosts->ip, kRelayCheckTimeout);
        RelayCheck out{hosts->ip, connect_ms(results, 443), connect_ms(results, 80), connect_ms(results, 8080)};
        app_log(fmt::format("relay check {}: 443={} 80={} 8080={}", out.ip, shown_ms(out.tcp_443), shown_ms(out.tcp_80),
                            shown_ms(out.tcp_8080)));
        set_context("relay", {{"at", platform::unix_seconds()},
                              {"ip", out.ip},
                              {"tcp_443_ms", ms_json(out.tcp_443)},
                              {"tcp_80_ms", ms_json(out.tcp_80)},
                              {"tcp_8080_ms", ms_json(out.tcp_8080)}});
        return out;
    });
    if (!check) return std::unexpected(check.error());
    if (!*check) return json::OValue();
    return json::to_value(**check);
}

// Only web links: the scheme is compared byte for byte, so "HTTP://" and
// every other scheme are refused before anything is opened.
Reply open_link(Call& call) {
    auto url = call.arg<std::string>("url");
    if (!url) return std::unexpected(url.error());
    if (!url->starts_with("https://") && !url->starts_with("http://"))
        return std::unexpected(std::string("only http(s) links can be opened"));
    if (auto opened = call.app.open_url(*url); !opened) return std::unexpected(opened.error().text);
    return json::OValue();
}

// The game folder only: an installation target is not shown here.
Reply app_info(Call&, const AppStateRef& state) {
    const auto dir = app::current_game_dir(*state);
    return json::to_value(AppInfo{std::string(kLauncherVersion), dir ? app::display_path(*dir) : std::string()});
}

Reply server_host(Call&, const AppStateRef& state) { return json::OValue(std::string(server_base(state->config))); }

} // namespace bm::commands

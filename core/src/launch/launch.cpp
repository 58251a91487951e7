/*
 * Turns the server's launch configuration into a command line and environment, then starts the
 * game. launch_game_process calls the LaunchServer functions in a fixed order: launch
 * configuration and ticket, then prepare_launch with placeholder expansion. Next come the
 * named-event pair, whose names go into the environment, then the net module check, the validated
 * host redirect list and the optional user id, and finally spawn_game. Named events are held in a
 * process-wide list under a mutex so that they outlive each launch. Apart from the events and the
 * user id, every failure before spawning returns an error and starts no process.
 */
#include "launch/launch.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/ip_text.hpp"
#include "server/api.hpp"
#include "server/manifest.hpp"
#include "services/log.hpp"
#include "services/process.hpp"

namespace bm {

namespace {

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Event handles are never closed: a late signal from the game of an earlier
// launch must still land on a live object, and never on a new one.
std::mutex g_events_mutex;
std::vector<std::shared_ptr<platform::NamedEvent>> g_events;

// Accepts lowercase letters, digits, '-' and '.', at most 253 characters, no leading or trailing
// '-' or '.', and no empty label. The name must also be strictly longer than an allowed suffix:
// "a.calderine.cn" passes, while ".calderine.cn" and "calderine.cn" fail.
bool valid_domain(std::string_view d) {
    if (d.empty() || d.size() > 253) return false;
    for (char c : d) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
    }
    auto edge = [](char c) { return c == '-' || c == '.'; };
    if (edge(d.front()) || edge(d.back())) return false;
    if (d.find("..") != std::string_view::npos) return false;
    return std::any_of(kRedirectDomainSuffixes.begin(), kRedirectDomainSuffixes.end(),
                       [&](std::string_view s) { return d.size() > s.size() && d.ends_with(s); });
}

} // namespace

Result<std::string> expand_placeholders(std::string_view text, const std::map<std::string, std::string>& vars) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto open = text.find('{', i);
        if (open == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, open - i));
        const auto close = text.find('}', open + 1);
        const auto name =
            close == std::string_view::npos ? std::string_view{} : text.substr(open + 1, close - open - 1);
        // A '{' with no '}' after it, or whose braces enclose nothing or a non-name character, is
        // copied literally, and scanning resumes right after it. For example, "{{x}}" with x = 1
        // becomes "{1}".
        if (name.empty() || !std::all_of(name.begin(), name.end(), is_name_char)) {
            out.push_back('{');
            i = open + 1;
            continue;
        }
        const auto it = vars.find(std::string(name));
        // A well-formed name that is missing from vars fails the whole expansion.
        if (it == vars.end()) return fail(CoreError::launch(fmt::format("unresolved placeholder {{{}}}", name)));
        // The substituted value is not scanned again, so braces inside it are left as they are.
        out.append(it->second);
        i = close + 1;
    }
    return out;
}

Result<PreparedLaunch> prepare_launch(const LaunchConfig& cfg, const std::filesystem::path& game_dir,
                                      std::string_view ticket, std::string_view server_base_url) {
    auto exe = safe_join(game_dir, cfg.executable);
    if (!exe) return fail(CoreError::launch(fmt::format("executable escapes the game directory: {}", cfg.executable)));

    auto vars = cfg.vars;
    // The ticket and the server base URL replace any configured vars of the same names.
    vars.insert_or_assign("cl_ticket", std::string(ticket));
    vars.insert_or_assign("server", std::string(server_base_url));

    PreparedLaunch out;
    out.executable = std::move(*exe);
    for (const auto& a : cfg.args) {
        auto v = expand_placeholders(a, vars);
        if (!v) return fail(std::move(v.error()));
        out.args.push_back(std::move(*v));
    }
    for (const auto& [k, raw] : cfg.env) {
        auto v = expand_placeholders(raw, vars);
        if (!v) return fail(std::move(v.error()));
        out.env.emplace(k, std::move(*v));
    }
    // Names and values come from the server and carry the game ticket: check
    // them here, and never write them to a log.
    for (const auto& [k, v] : out.env) {
        // Checked after expansion, because the values gain the ticket and server URL only then.
        // The error text names neither the key nor the value.
        if (!platform::valid_env_name(k) || v.find('\0') != std::string::npos)
            return fail(CoreError::launch("invalid environment variable in the launch configuration"));
    }
    for (const auto& a : out.args) {
        if (a.find('\0') != std::string::npos)
            return fail(CoreError::launch("invalid argument in the launch configuration"));
    }
    return out;
}

std::shared_ptr<platform::NamedEvent> create_named_event(std::string_view name) {
    auto ev = platform::create_named_event(name);
    // On failure nothing is kept, and the caller gets nullptr.
    if (!ev) return nullptr;
    // The mutex guards g_events against concurrent callers.
    std::lock_guard lock(g_events_mutex);
    g_events.push_back(ev);
    return ev;
}

std::optional<PatchEvents> create_patch_event_pair() {
    // Launchers that were killed or crashed left their names behind.
    (void)platform::unlink_stale_named_events("Local\\CLClientFixes-");
    // The process id and current nanoseconds make the names unique to this launch. The cleanup
    // call above uses the same prefix.
    const auto base =
        fmt::format("Local\\CLClientFixes-{}-{}-0", static_cast<long>(::getpid()), platform::unix_nanos());
    PatchEvents ev;
    ev.ready_name = base + "-ready";
    ev.ready = create_named_event(ev.ready_name);
    // If the second event cannot be created, the first stays in g_events and the pair is
    // abandoned. The launch then goes on without event names.
    if (!ev.ready) return std::nullopt;
    ev.failed_name = base + "-failed";
    ev.failed = create_named_event(ev.failed_name);
    if (!ev.failed) return std::nullopt;
    return ev;
}

bool net_module_present(const std::filesystem::path& game_dir) {
    std::error_code ec;
    return std::filesystem::is_regular_file(game_dir / "MarrowgateGame" / "Binaries" / "Win64" / "CLProxyReal.dll", ec);
}

Result<CheckedHosts> validate_hosts_config(const HostsConfig& hosts) {
    auto ip = platform::canonical_ip(hosts.ip);
    if (!ip) return fail(CoreError::config(fmt::format("bad redirect ip: {}", hosts.ip)));
    if (hosts.domains.empty()) return fail(CoreError::config("no redirect domains"));
    for (const auto& d : hosts.domains) {
        if (!valid_domain(d)) return fail(CoreError::config(fmt::format("domain not allowed: {}", d)));
    }
    CheckedHosts out{.ip = std::move(*ip), .domains = hosts.domains};
    std::sort(out.domains.begin(), out.domains.end());
    // Sorting first lets unique remove every duplicate, not only neighbours.
    out.domains.erase(std::unique(out.domains.begin(), out.domains.end()), out.domains.end());
    return out;
}

std::string hosts_override_text(const CheckedHosts& hosts) {
    std::string out;
    for (const auto& d : hosts.domains) {
        // Joins each domain with the ip as "domain=ip", separated by ';'. Two domains give
        // "a.calderine.cn=<ip>;b.calderine.cn=<ip>", and no domains give an empty string.
        if (!out.empty()) out.push_back(';');
        out += d;
        out.push_back('=');
        out += hosts.ip;
    }
    return out;
}

Result<platform::Process> spawn_game(const PreparedLaunch& launch, const std::filesystem::path& game_dir) {
    std::error_code ec;
    // The file is checked before spawning, so a missing executable is reported with its path.
    if (!std::filesystem::is_regular_file(launch.executable, ec))
        return fail(CoreError::launch(fmt::format("game executable not found: {}", launch.executable.string())));
    const auto process = process_context();
    platform::SpawnSpec spec{.program = launch.executable,
                             .args = launch.args,
                             .env_overlay = launch.env,
                             .cwd = game_dir,
                             .wine_boots = &process->wine_boots};
    auto p = platform::spawn_process(spec);
    if (!p) return fail(CoreError::launch(p.error().text));
    return std::move(*p);
}

LaunchServer api_launch_server(const std::string& server_base_url, std::string token) {
    // The client and token are shared by the four closures, so copies of the LaunchServer reuse
    // them. hosts_config is called without the token.
    auto client = std::make_shared<const ApiClient>(server_base_url);
    auto tok = std::make_shared<const Token>(std::move(token));
    return LaunchServer{
        .launch_config = [client, tok] { return client->launch_config(*tok); },
        .game_ticket = [client, tok] { return client->game_ticket(*tok); },
        .hosts_config = [client] { return client->hosts_config(); },
        .auth_me = [client, tok] { return client->auth_me(*tok); },
    };
}

Result<LaunchedGame> launch_game_process(std::string_view server_base_url, std::string_view token,
                                         const std::filesystem::path& game_dir) {
    return launch_game_process(api_launch_server(std::string(server_base_url), std::string(token)), server_base_url,
                               game_dir);
}

Result<LaunchedGame> launch_game_process(const LaunchServer& server, std::string_view server_base_url,
                                         const std::filesystem::path& game_dir) {
    auto cfg = server.launch_config();
    if (!cfg) return fail(std::move(cfg.error()));
    auto ticket = server.game_ticket();
    if (!ticket) return fail(std::move(ticket.error()));

    std::string_view base = server_base_url;
    // Trailing slashes are stripped so that {server} never ends in '/'; "base//" becomes "base".
    while (base.ends_with('/'))
        base.remove_suffix(1);
    auto prepared = prepare_launch(*cfg, game_dir, *ticket, base);
    if (!prepared) return fail(std::move(prepared.error()));

    // Missing events do not stop the launch; the two variables are simply absent.
    auto events = create_patch_event_pair();
    if (events) {
        prepared->env.insert_or_assign("CL_CLIENT_FIXES_READY_EVENT", events->ready_name);
        prepared->env.insert_or_assign("CL_CLIENT_FIXES_FAILED_EVENT", events->failed_name);
    }

    // Checked after preparing, so a bad configuration or placeholder is reported first.
    if (!net_module_present(game_dir)) return fail(CoreError::config("NET_MODULE_MISSING"));

    auto hosts = server.hosts_config();
    if (!hosts) return fail(std::move(hosts.error()));
    auto checked = validate_hosts_config(*hosts);
    if (!checked) return fail(std::move(checked.error()));
    prepared->env.insert_or_assign("QUILLANE_HOSTS", hosts_override_text(*checked));

    // The user id is optional: a failure here is only logged, and the game still starts.
    auto user = server.auth_me();
    if (!user) {
        log_line(fmt::format("QUILLANE_UID not set: /auth/me failed: {}", user.error().display()));
    } else if (auto uid = valid_public_id(*user)) {
        prepared->env.insert_or_assign("QUILLANE_UID", *uid);
    } else {
        log_line("QUILLANE_UID not set: no public_id from /auth/me");
    }

    auto process = spawn_game(*prepared, game_dir);
    if (!process) return fail(std::move(process.error()));
    log_line(fmt::format("game launched (pid {})", process->pid()));
    return LaunchedGame{.process = std::move(*process), .events = std::move(events)};
}

} // namespace bm

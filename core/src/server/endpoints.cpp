/*
 * Finds the servers and update sources the launcher talks to. Endpoint lists arrive as a
 * minisign-signed JSON document: fetch_endpoint_lists gets each one through a size- and
 * time-capped GET, verify_signed_list checks it, and accept_endpoint_list keeps it in
 * data_dir/endpoints.json only when its seq is not below the cached one. normalize_server_list
 * merges the cached servers with configured ones, and pick_first_reachable probes every candidate
 * on its own background thread with probe_server. update_endpoints orders update URLs around the
 * chosen server. URLs are deduplicated by a lower-cased key without trailing slashes.
 */
#include "server/endpoints.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/minisign.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "platform/file.hpp"
#include "platform/fs.hpp"
#include "platform/http.hpp"
#include "server/api.hpp"
#include "services/background.hpp"
#include "services/log.hpp"

namespace bm {

namespace {

namespace fs = std::filesystem;

std::string_view strip_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/')
        s.remove_suffix(1);
    return s;
}

// One optional leading '+', then decimal digits only, with a value from 1 to 65535. Checking after
// each digit keeps the value from wrapping: "65536" fails on its last digit, "0" fails, and
// "+0080" passes as 80.
bool valid_port(std::string_view p) {
    if (p.starts_with('+')) p.remove_prefix(1);
    if (p.empty()) return false;
    std::uint32_t value = 0;
    for (char c : p) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return false;
    }
    return value >= 1;
}

// Only ASCII letters, digits, '-' and '.' are allowed, so bracketed IPv6 literals and user-info
// are refused.
bool valid_host(std::string_view h) {
    if (h.empty()) return false;
    for (char c : h) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// Applies `rule` to each entry, drops those it refuses and keeps the first entry for each dedupe
// key. It stops at kMaxListEntries kept entries, so later duplicates or invalid entries never
// count toward the cap.
template <class Rule> std::vector<std::string> normalized_unique(const std::vector<std::string>& in, Rule rule) {
    std::vector<std::string> out;
    std::vector<std::string> keys;
    for (const auto& entry : in) {
        auto url = rule(entry);
        if (!url) continue;
        auto key = endpoint_dedupe_key(*url);
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
        keys.push_back(std::move(key));
        out.push_back(std::move(*url));
        if (out.size() == kMaxListEntries) break;
    }
    return out;
}

// Every list failure is a configuration error prefixed with "endpoint list: ".
CoreError list_error(std::string_view text) { return CoreError::config(fmt::format("endpoint list: {}", text)); }

} // namespace

std::optional<std::string> normalize_server_url(std::string_view text) {
    const std::string_view url = strip_trailing_slashes(trim_white_space(text));
    std::string_view rest;
    if (url.starts_with("https://"))
        rest = url.substr(8);
    else if (url.starts_with("http://"))
        rest = url.substr(7);
    else
        return std::nullopt;
    // 253 bounds host plus port together, not the host alone.
    if (rest.empty() || rest.size() > 253) return std::nullopt;
    if (rest.find_first_of("/?#@ \\") != std::string_view::npos) return std::nullopt;
    std::string_view host = rest;
    if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
        if (!valid_port(rest.substr(colon + 1))) return std::nullopt;
        host = rest.substr(0, colon);
    }
    if (!valid_host(host)) return std::nullopt;
    return std::string(url);
}

// Looser than server URLs: only trimmed, 7 to 512 characters, an http or https scheme and no
// newline, space or backslash. Paths and trailing slashes are kept.
std::optional<std::string> validate_update_url(std::string_view text) {
    const std::string_view url = trim_white_space(text);
    if (url.size() < 7 || url.size() > 512) return std::nullopt;
    if (!url.starts_with("http://") && !url.starts_with("https://")) return std::nullopt;
    if (url.find_first_of("\n \\") != std::string_view::npos) return std::nullopt;
    return std::string(url);
}

std::string endpoint_dedupe_key(std::string_view text) {
    std::string key(strip_trailing_slashes(text));
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
}

// The signature covers the "data" string exactly as sent. That text is parsed as the list only
// after verification, and only version 1 is taken. Both key and signature must decode to UTF-8
// text before minisign parses them. The servers and update URLs are then normalized and capped
// like any other list.
Result<EndpointList> verify_signed_list(std::string_view body, std::string_view key) {
    auto signed_list = json::from_text<SignedList>(body);
    if (!signed_list) return fail(list_error(signed_list.error().text));

    const auto key_text = minisign::base64_decode(trim_white_space(key));
    if (!key_text || !is_valid_utf8(*key_text)) return fail(list_error("bad public key"));
    const auto sig_text = minisign::base64_decode(trim_white_space(signed_list->sig));
    if (!sig_text || !is_valid_utf8(*sig_text)) return fail(list_error("bad signature encoding"));

    const auto pk = minisign::parse_public_key(*key_text);
    if (!pk) return fail(list_error(fmt::format("public key: {}", pk.error())));
    const auto sig = minisign::parse_signature(*sig_text);
    if (!sig) return fail(list_error(fmt::format("signature: {}", sig.error())));
    if (!minisign::verify(*pk, *sig, signed_list->data)) return fail(list_error("signature mismatch"));

    auto list = json::from_text<EndpointList>(signed_list->data);
    if (!list) return fail(list_error(fmt::format("data: {}", list.error().text)));
    if (list->v != 1) return fail(list_error(fmt::format("unsupported version {}", list->v)));
    list->servers = normalized_unique(list->servers, normalize_server_url);
    list->update = normalized_unique(list->update, validate_update_url);
    return list;
}

fs::path endpoints_cache_path(const fs::path& data_dir) { return data_dir / "endpoints.json"; }

// The cache is re-verified with the same key each time it is read. An unreadable, tampered or
// old-format file therefore counts as no cache at all.
std::optional<EndpointList> load_cached_endpoints(const fs::path& cache, std::string_view key) {
    auto body = platform::read_file(cache);
    if (!body) return std::nullopt;
    auto list = verify_signed_list(*body, key);
    if (!list) return std::nullopt;
    return std::move(*list);
}

// An empty optional means "older than the cache", which is not an error. With cached seq 7, a list
// with seq 5 is dropped. An identical list with seq 7 is returned without rewriting the file. Seq
// 7 with different content, or seq 8, is written atomically through a temporary sibling.
Result<std::optional<EndpointList>> accept_endpoint_list(const fs::path& cache, std::string_view body,
                                                         std::string_view key) {
    auto list = verify_signed_list(body, key);
    if (!list) return fail(std::move(list.error()));
    if (const auto cached = load_cached_endpoints(cache, key)) {
        if (list->seq < cached->seq) return std::optional<EndpointList>{};
        if (*list == *cached) return std::optional<EndpointList>(std::move(*list));
    }
    if (cache.has_parent_path()) {
        // The system's message alone: the path names the player's account.
        if (auto made = platform::make_dirs(cache.parent_path()); !made)
            return fail(CoreError::io(made.error().system_message()));
    }
    if (auto w = platform::write_file_atomic(cache, platform::tmp_sibling(cache, "tmp"), body); !w)
        return fail(std::move(w.error()));
    return std::optional<EndpointList>(std::move(*list));
}

namespace {

// Keys are recomputed for every kept entry, and the first URL with a given key wins.
void append_unique(std::vector<std::string>& out, std::string url) {
    const auto key = endpoint_dedupe_key(url);
    for (const auto& u : out)
        if (endpoint_dedupe_key(u) == key) return;
    out.push_back(std::move(url));
}

// What the probe threads share with the pick. Each thread holds it by
// shared ownership, so a thread that answers after the pick has returned
// still writes into live memory.
struct ProbeChannel {
    std::mutex mutex;
    std::condition_variable cv;
    // Each report is a (candidate index, reachable) pair, queued until the pick drains it under
    // the mutex.
    std::deque<std::pair<std::size_t, bool>> messages;
    // Threads started but not yet reported. It is raised before each start, so a thread that
    // finishes at once can never make it look like everyone is done.
    std::size_t open_senders = 0;
};

enum class ProbeStatus { Pending, Failed, Reachable };

} // namespace

// Order gives priority: the cached signed list first (already normalized), then configured
// servers, then `server`. Invalid URLs are dropped, and the result stops at kMaxListEntries.
std::vector<std::string> normalize_server_list(const std::optional<EndpointList>& cached,
                                               const std::vector<std::string>& servers, std::string_view server) {
    std::vector<std::string> all;
    if (cached) all = cached->servers;
    for (const auto& s : servers)
        if (auto u = normalize_server_url(s)) all.push_back(std::move(*u));
    if (auto u = normalize_server_url(server)) all.push_back(std::move(*u));
    std::vector<std::string> out;
    for (auto& u : all) {
        append_unique(out, std::move(u));
        if (out.size() == kMaxListEntries) break;
    }
    return out;
}

// A "/ping" reply must be an object whose "app" is that exact string. Any other path, meaning the
// hosts call, needs only a string "ip" member. Text that is not JSON, or not an object, is
// refused.
bool accept_probe_reply(std::string_view path, std::string_view body) {
    const auto v = json::parse(body);
    if (!v || !v->is_object()) return false;
    if (path.ends_with("/ping")) {
        const auto it = v->find("app");
        return it != v->end() && it->is_string() && it->get_ref<const std::string&>() == "quillane";
    }
    const auto it = v->find("ip");
    return it != v->end() && it->is_string();
}

// Prefers list order over speed. With candidates A, B and C, if B answers first while A is
// pending, the loop keeps waiting. If A then fails, B wins. If the deadline passes with A still
// pending, first_reachable still returns B. The budget starts after all threads are started, and a
// probe that throws counts as unreachable.
std::optional<std::size_t> pick_first_reachable(const std::vector<std::string>& candidates,
                                                std::chrono::milliseconds budget, const ProbeFn& probe) {
    if (candidates.empty()) return std::nullopt;
    auto channel = std::make_shared<ProbeChannel>();
    std::vector<ProbeStatus> status(candidates.size(), ProbeStatus::Pending);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        {
            std::lock_guard lock(channel->mutex);
            ++channel->open_senders;
        }
        const auto started = start_background("endpoint probe", [channel, i, url = candidates[i], probe] {
            bool reachable = false;
            try {
                reachable = probe(url);
            } catch (...) {}
            std::lock_guard lock(channel->mutex);
            channel->messages.emplace_back(i, reachable);
            --channel->open_senders;
            channel->cv.notify_all();
        });
        if (!started) {
            // No thread, no probe: the candidate counts as unreachable.
            std::lock_guard lock(channel->mutex);
            --channel->open_senders;
            status[i] = ProbeStatus::Failed;
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + budget;
    auto first_reachable = [&]() -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < status.size(); ++i)
            if (status[i] == ProbeStatus::Reachable) return i;
        return std::nullopt;
    };

    std::unique_lock lock(channel->mutex);
    for (;;) {
        bool any_open = false;
        for (std::size_t i = 0; i < status.size(); ++i) {
            // The scan stops at the first candidate that has not failed: return it when it is
            // reachable, otherwise wait for it.
            if (status[i] == ProbeStatus::Failed) continue;
            if (status[i] == ProbeStatus::Reachable) return i;
            any_open = true;
            break;
        }
        if (!any_open) return std::nullopt;
        // Wakes on a report, on no open senders or on the deadline. The predicate guards against
        // spurious wake-ups.
        channel->cv.wait_until(lock, deadline,
                               [&] { return !channel->messages.empty() || channel->open_senders == 0; });
        if (!channel->messages.empty()) {
            while (!channel->messages.empty()) {
                const auto [index, reachable] = channel->messages.front();
                channel->messages.pop_front();
                status[index] = reachable ? ProbeStatus::Reachable : ProbeStatus::Failed;
            }
            continue;
        }
        return first_reachable(); // deadline, or every sender gone
    }
}

// The chosen server plus kUpdatePathSuffix comes first, then the signed list's update URLs, then
// valid configured ones, all deduplicated. With nothing given, the result is empty.
std::vector<std::string> update_endpoints(const std::optional<std::string>& chosen,
                                          const std::optional<EndpointList>& list,
                                          const std::vector<std::string>& configured) {
    std::vector<std::string> out;
    if (chosen) append_unique(out, std::string(strip_trailing_slashes(*chosen)) + std::string(kUpdatePathSuffix));
    if (list)
        for (const auto& u : list->update)
            append_unique(out, u);
    for (const auto& c : configured)
        if (auto u = validate_update_url(c)) append_unique(out, std::move(*u));
    return out;
}

namespace {

// Connecting is capped at 2.5 s. The user agent differs from user_agent(): it carries only the
// identity's version.
platform::HttpAgent endpoint_agent(std::chrono::milliseconds overall) {
    platform::HttpAgentOptions o;
    o.connect_timeout = std::chrono::milliseconds(2500);
    o.overall_timeout = overall;
    o.user_agent = fmt::format("quillane-launcher/{}", client_identity().version);
    return platform::HttpAgent(std::move(o));
}

struct Fetched {
    // Stays 0 when no reply head arrived.
    int status = 0;
    std::string body;
};

// GET with the body cut at `cap` bytes. A failure after the reply's head is a
// failed read (Io); before it, a transport failure (Network).
Result<Fetched> get_capped(const platform::HttpAgent& agent, const std::string& url, std::size_t cap) {
    Fetched out;
    bool head_seen = false;
    platform::HttpRequest req;
    req.url = url;
    req.on_head = [&](const platform::HttpResponse& head) {
        head_seen = true;
        out.status = head.status;
        return true;
    };
    req.on_data = [&](std::string_view piece) {
        // Takes only what fits under `cap`. Returning false asks the agent to stop once the cap is
        // reached. A Cancelled error is then passed on unchanged rather than turned into Io.
        out.body.append(piece.substr(0, cap - out.body.size()));
        return out.body.size() < cap;
    };
    auto r = agent.perform(req);
    if (!r) {
        if (head_seen && !r.error().is(CoreError::Kind::Cancelled)) return fail(CoreError::io(r.error().text));
        return fail(std::move(r.error()));
    }
    return out;
}

} // namespace

// Allows 8 s for the whole fetch. Any status of 400 or above becomes a Network error naming the
// code, and other replies give their body as read.
Result<std::string> fetch_endpoint_list(const std::string& url) {
    const auto agent = endpoint_agent(std::chrono::milliseconds(8000));
    auto r = get_capped(agent, url, kMaxListBody);
    if (!r) return fail(std::move(r.error()));
    if (r->status >= 400) return fail(CoreError::network(fmt::format("status code {}", r->status)));
    return std::move(r->body);
}

// Both requests share one agent with 3.5 s each. The ping path goes first, and the hosts path is
// tried when the ping reply is refused, has a status of 400 or above, or broke off after its head.
// Any transport failure ends the probe as unreachable.
bool probe_server(const std::string& base_url) {
    const auto agent = endpoint_agent(std::chrono::milliseconds(3500));
    for (const std::string_view path : {"/launcher/api/ping", "/launcher/api/hosts"}) {
        auto r = get_capped(agent, base_url + std::string(path), 1 << 20);
        if (!r) {
            if (r.error().is(CoreError::Kind::Io)) continue; // a reply came but its body failed: an empty body
            return false;
        }
        if (r->status >= 400) continue;
        if (accept_probe_reply(path, r->body)) return true;
    }
    return false;
}

namespace {

// A round's log lines: a URL's list refused (host, error), older than the
// cache (host), accepted (seq, host).
struct RoundTexts {
    std::string_view refused;
    std::string_view older;
    std::string_view accepted;
};
constexpr RoundTexts kStartupTexts{"endpoints: list from {} rejected: {}",
                                   "endpoints: list from {} is older than cache, ignored",
                                   "endpoints: list seq {} from {}"};
constexpr RoundTexts kRefreshTexts{"endpoints: list from {} not used: {}", "endpoints: list from {} older than cache",
                                   "endpoints: refreshed list seq {} from {}"};

} // namespace

std::optional<EndpointList> fetch_endpoint_lists(const std::filesystem::path& cache,
                                                 const std::vector<std::string>& urls, const std::string& key,
                                                 ListRound round) {
    // The texts are picked at run time, so they go through fmt::runtime. Only the URL's host is
    // logged.
    const RoundTexts& texts = round == ListRound::Startup ? kStartupTexts : kRefreshTexts;
    std::optional<EndpointList> first;
    // Startup stops at the first accepted list. Refresh tries every URL but returns the first
    // accepted. Each accepted list updates the cache, so a later URL whose seq is below an earlier
    // accepted one is logged as older.
    for (const auto& url : urls) {
        auto body = fetch_endpoint_list(url);
        auto accepted = body ? accept_endpoint_list(cache, *body, key) : fail(std::move(body.error()));
        if (!accepted) {
            app_log(fmt::format(fmt::runtime(texts.refused), url_host(url), accepted.error().display()));
        } else if (!*accepted) {
            app_log(fmt::format(fmt::runtime(texts.older), url_host(url)));
        } else {
            app_log(fmt::format(fmt::runtime(texts.accepted), (*accepted)->seq, url_host(url)));
            if (!first) first = std::move(**accepted);
            if (round == ListRound::Startup) break;
        }
    }
    return first;
}

// The result is dropped; the refreshed cache file is the only effect.
void endpoints_refresh_task(const std::filesystem::path& data_dir, const std::vector<std::string>& list_urls,
                            const std::string& key) {
    fetch_endpoint_lists(endpoints_cache_path(data_dir), list_urls, key, ListRound::Refresh);
}

// Sends no value when the hosts call fails or gives an empty ip.
void hosts_config_task(const ApiClient& client, const std::function<void(std::optional<std::string>)>& send) {
    std::optional<std::string> ip;
    if (auto hosts = client.hosts_config(); hosts && !hosts->ip.empty()) ip = hosts->ip;
    try {
        send(std::move(ip));
    } catch (...) {
        // The report stopped waiting; nobody needs the answer.
    }
}

} // namespace bm

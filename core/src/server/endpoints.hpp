#pragma once
// Signed endpoint lists: the records, their minisign check, the endpoint
// cache `endpoints.json`, list downloads, and the start-up choice of the API
// endpoint among the candidates.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace bm {

// The list itself: the JSON text inside a SignedList's `data`.
struct EndpointList {
    std::uint32_t v = 0;
    std::uint64_t seq = 0;
    std::vector<std::string> servers;
    std::vector<std::string> update;
    std::optional<std::string> updated_at;

    bool operator==(const EndpointList&) const = default;
};

// The body of a list download and the whole content of the cache file.
struct SignedList {
    std::string data; // signed as its UTF-8 bytes, JSON escapes resolved
    std::string sig;  // standard Base64 of the minisign signature text
};

inline constexpr std::size_t kMaxListEntries = 8;
inline constexpr std::size_t kMaxListBody = 65536;

// ---- URL rules -------------------------------------------------------------

// A bare API base URL (scheme, host, optional port), trailing '/' removed; none
// for anything else.
std::optional<std::string> normalize_server_url(std::string_view text);
// An update URL (path and placeholders kept), trimmed; none when unusable.
std::optional<std::string> validate_update_url(std::string_view text);
// Trailing '/' removed and ASCII letters in lower case.
std::string endpoint_dedupe_key(std::string_view text);

// ---- signed lists and the cache --------------------------------------------

// Every failure is CoreError::Config "endpoint list: {step's text}".
Result<EndpointList> verify_signed_list(std::string_view body, std::string_view key);
std::filesystem::path endpoints_cache_path(const std::filesystem::path& data_dir);
// The verified cached list; none when missing, unreadable or not verified.
std::optional<EndpointList> load_cached_endpoints(const std::filesystem::path& cache, std::string_view key);
// The accepted list (written to the cache, or equal to it), none when it is
// older than the cache (ignored), or the error.
Result<std::optional<EndpointList>> accept_endpoint_list(const std::filesystem::path& cache, std::string_view body,
                                                         std::string_view key);

// Downloads one signed list: 2.5 s to connect, 8 s in all, only the
// "quillane-launcher/{version}" user agent; at most 64 KiB of the body are
// read (a longer one then fails verification as cut JSON).
Result<std::string> fetch_endpoint_list(const std::string& url);

// Who downloads the signed lists: the start-up, when no endpoint answered,
// stops at the first list it accepts; the refresh for the next start offers
// every URL's list. Each logs its outcomes in words of its own.
enum class ListRound { Startup, Refresh };
// Downloads the signed list from each URL in turn and offers it to the cache
// (accept_endpoint_list), logging each URL's outcome; the first list
// accepted, or none.
std::optional<EndpointList> fetch_endpoint_lists(const std::filesystem::path& cache,
                                                 const std::vector<std::string>& urls, const std::string& key,
                                                 ListRound round);

// ---- endpoint choice -------------------------------------------------------

inline constexpr std::chrono::milliseconds kPickBudget{4000};
inline constexpr std::string_view kUpdatePathSuffix = "/launcher/api/update/{{target}}/{{arch}}/{{current_version}}";

// Candidates in order: the cached list's servers, the configured `servers`,
// the configured `server`; normalised, without duplicates, at most 8.
std::vector<std::string> normalize_server_list(const std::optional<EndpointList>& cached,
                                               const std::vector<std::string>& servers, std::string_view server);

// Whether a probe reply shows one of our servers: {"app":"quillane"} on the
// ping path, an object with a string `ip` on any other.
bool accept_probe_reply(std::string_view path, std::string_view body);

// GET "/launcher/api/ping", then "/launcher/api/hosts", until a reply is
// accepted; a transport failure ends the probe at once.
bool probe_server(const std::string& base_url);

// Probes one candidate; runs on a detached thread that may outlive the pick,
// so it must own everything it uses.
using ProbeFn = std::function<bool(const std::string& base_url)>;

// Probes every candidate at once and returns the first reachable one in list
// order, as soon as all before it have failed; at the deadline, the first
// reachable so far. Late answers are dropped.
std::optional<std::size_t> pick_first_reachable(const std::vector<std::string>& candidates,
                                                std::chrono::milliseconds budget, const ProbeFn& probe);

// The self-update endpoints: the chosen server's update path, the list's
// `update`, then the configured URLs; without duplicates.
std::vector<std::string> update_endpoints(const std::optional<std::string>& chosen,
                                          const std::optional<EndpointList>& list,
                                          const std::vector<std::string>& configured);

// Refreshes the cache for the next start from every list URL in turn,
// logging each outcome. Runs on a detached thread of its own.
void endpoints_refresh_task(const std::filesystem::path& data_dir, const std::vector<std::string>& list_urls,
                            const std::string& key);

class ApiClient;
// The hosts lookup of a problem report: sends the server's `ip` (or none on
// any failure) through `send`.
void hosts_config_task(const ApiClient& client, const std::function<void(std::optional<std::string>)>& send);

} // namespace bm

template <> struct bm::json::Record<bm::EndpointList> {
    static constexpr std::string_view name = "EndpointList";
    static constexpr auto fields = std::tuple{
        defaulted("v", &EndpointList::v),
        defaulted("seq", &EndpointList::seq),
        defaulted("servers", &EndpointList::servers),
        defaulted("update", &EndpointList::update),
        optional("updated_at", &EndpointList::updated_at),
    };
};

template <> struct bm::json::Record<bm::SignedList> {
    static constexpr std::string_view name = "SignedList";
    static constexpr auto fields = std::tuple{
        required("data", &SignedList::data),
        required("sig", &SignedList::sig),
    };
};

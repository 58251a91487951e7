#pragma once
// Preferred download addresses: which CDN edge addresses serve the download
// host fastest for this player. Candidates come from the manifest's address
// groups and from the CDN's published ranges; each is ranked by TCP connect
// time, the fastest few are measured with ranged downloads of one large game
// file, and the winners are handed to the download engine. A result is reused
// for a few hours so repeated downloads in one run do not measure again.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "files/download.hpp"
#include "platform/http.hpp"
#include "server/manifest.hpp"

namespace bm {

// ---- IPv4 addresses and the CDN's ranges --------------------------------------

// Strict dotted decimal: four numbers 0..255, no sign, no leading zeros.
std::optional<std::uint32_t> parse_ipv4(std::string_view text);
std::string format_ipv4(std::uint32_t ip);

struct EdgeRange {
    std::uint32_t base;
    std::uint8_t prefix; // leading bits that must match `base`
};

constexpr std::uint32_t ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | std::uint32_t{d};
}

// The CDN's published IPv4 ranges, in the order the generator relies on.
inline constexpr std::array<EdgeRange, 15> EDGE_RANGES{{
    {ipv4(173, 245, 48, 0), 20},
    {ipv4(103, 21, 244, 0), 22},
    {ipv4(103, 22, 200, 0), 22},
    {ipv4(103, 31, 4, 0), 22},
    {ipv4(141, 101, 64, 0), 18},
    {ipv4(108, 162, 192, 0), 18},
    {ipv4(190, 93, 240, 0), 20},
    {ipv4(188, 114, 96, 0), 20},
    {ipv4(197, 234, 240, 0), 22},
    {ipv4(198, 41, 128, 0), 17},
    {ipv4(162, 158, 0, 0), 15},
    {ipv4(104, 16, 0, 0), 13},
    {ipv4(104, 24, 0, 0), 14},
    {ipv4(172, 64, 0, 0), 13},
    {ipv4(131, 0, 72, 0), 22},
}};

bool in_edge_ranges(std::uint32_t ip);

// The project's download host: the selection acts only for sources on it.
inline constexpr std::string_view kDownloadHost = BM_DOWNLOAD_HOST;

// ---- records -------------------------------------------------------------------

// The settings of one measurement, derived from the first download source and
// the manifest by prefer_ips_config.
struct PreferIpConfig {
    std::string host;      // download host, without port
    std::string probe_url; // URL of the probe file on the first source
    std::uint64_t probe_size = 0;
    std::chrono::milliseconds probe{5000}; // measuring budget, 1 s .. 10 s
    std::chrono::seconds ttl{6 * 3600};    // reuse time of a result, 1 h .. 24 h
    bool enabled = false;                  // whether downloads may use the result
    std::optional<std::uint64_t> updated_at;
};

struct PreferIpCandidate {
    std::string group; // manifest group name, or "builtin"
    std::uint32_t ip = 0;
    bool operator==(const PreferIpCandidate&) const = default;
};

struct RankedCandidate {
    std::string group;
    std::uint32_t ip = 0;
    std::uint64_t connect_ms = 0;
};

// The outcome of measuring one address.
struct PreferIpProbe {
    std::optional<std::string> ip; // none for the baseline
    std::string group;             // "dns" for the baseline
    std::optional<std::uint64_t> connect_ms;
    std::optional<std::uint64_t> total_ms;
    std::optional<std::uint64_t> bps;
    std::optional<std::string> colo;
    std::optional<std::string> err;

    // Every member is written, absent values as null.
    nlohmann::ordered_json serialize() const;
};

// One run of the measurement.
struct PreferIpReport {
    std::string host;
    bool enabled = false;
    std::optional<std::uint64_t> prefer_updated_at;
    std::uint64_t candidates = 0;
    std::optional<PreferIpProbe> baseline;
    std::vector<PreferIpProbe> measured; // connect-time order
    std::vector<std::string> best;       // fastest first
    std::uint64_t elapsed_ms = 0;

    // Fails when the JSON writer refuses a value (text that is not UTF-8).
    Result<nlohmann::ordered_json> serialize() const;
};

// The JSON form of a report for the context section and the upload: null when
// the writer refuses it.
nlohmann::ordered_json report_json_or_null(const PreferIpReport& report);

// ---- settings ----------------------------------------------------------------------

inline constexpr std::uint64_t kProbeFileLarge = 67'108'864; // 64 MiB
inline constexpr std::uint64_t kProbeFileSmall = 1'048'576;  // 1 MiB

// Index of the file to measure with: the smallest of at least 64 MiB (first
// among equals), else the largest of at least 1 MiB (last among equals).
std::optional<std::size_t> probe_file_index(std::span<const std::uint64_t> sizes);
std::chrono::milliseconds probe_budget(std::optional<std::uint64_t> probe_ms);
std::chrono::seconds result_ttl(std::optional<std::uint64_t> ttl_h);

// ---- candidates ----------------------------------------------------------------------

using AddressGroups = std::map<std::string, std::vector<std::string>>;

inline constexpr std::size_t kPerGroupCandidates = 4;
inline constexpr std::size_t kGeneratedCandidates = 4;
inline constexpr int kGeneratorAttempts = 100;

// Group candidates (groups visited in byte order of their names, at most four
// in-range, not yet listed addresses each) followed by up to four addresses
// drawn from the wide edge ranges by a xorshift generator seeded with `seed`.
std::vector<PreferIpCandidate> candidates_from_groups(const AddressGroups* groups, std::uint64_t seed);

// ---- choice and log texts ---------------------------------------------------------------

// The addresses of the fastest measured probes that delivered data and named
// their edge location, fastest first, at most `count`.
std::vector<std::string> best_by_speed(const std::vector<PreferIpProbe>& measured, std::size_t count);
std::string format_probe_result(const PreferIpProbe& probe);
std::string summarize_preferred_ips(const PreferIpReport& report);

// The three-letter edge location at the end of a "cf-ray" header value.
std::optional<std::string> parse_colo(std::string_view header_value);
// The host of a URL (lower case, an IPv6 literal without brackets), without
// scheme, path and port; empty when the text does not read as a URL.
std::string url_host_part(std::string_view url);
// An HTTP client's error text without the URL it puts in front, cut to 80
// characters.
std::string probe_error_text(std::string_view text);

// ---- probes ----------------------------------------------------------------------------

inline constexpr std::uint16_t kEdgePort = 443;
inline constexpr std::size_t kMeasuredCandidates = 6;
inline constexpr unsigned kProbeConnections = 4;
inline constexpr std::size_t kBestCount = 3;
inline constexpr std::chrono::milliseconds kMeasureConnectTimeout{3000};

// Opens a TCP connection to the address and closes it again.
using TcpConnector = std::function<Status(std::uint32_t ip, std::uint16_t port, std::chrono::milliseconds timeout)>;
// The clock that times each connect; read on the connecting thread, before
// and after the connect.
using ConnectClock = std::function<std::chrono::steady_clock::time_point()>;

// How measurements reach the download host when no address is pinned.
struct MeasureNet {
    platform::HttpResolver system_resolver; // empty: the system resolver
    std::string ca_file;                    // empty: the system CA store
};

// The network stages of a measurement, replaceable so tests never reach a
// public address.
struct ProbeStages {
    TcpConnector connect; // empty: a real TCP connect
    ConnectClock clock;   // empty: the steady clock
    MeasureNet net;
};

// The phases' sizes from the budget: connect time-out a third of it (at most
// 1.5 s); measuring window what is left less 0.5 s, kept within 0.5..2.5 s.
std::chrono::milliseconds connect_timeout_for(std::chrono::milliseconds budget);
std::chrono::milliseconds measure_window(std::chrono::milliseconds budget, std::chrono::milliseconds spent);

// Ranks the candidates that connect within `timeout` by connect time,
// fastest first (ties keep the order in which they connected).
std::vector<RankedCandidate> connect_phase(const std::vector<PreferIpCandidate>& candidates, std::uint16_t port,
                                           std::chrono::milliseconds timeout, const TcpConnector& connect = {},
                                           const ConnectClock& clock = {});

// Downloads `connections` ranges of the file at `url` at once, through
// `pinned` when given (TLS still checks the URL's host), for at most `window`,
// and reports the speed. Every request is bounded: a reply that stalls ends
// at the window (plus the transport's polling, about a second).
PreferIpProbe measure_speed(const std::string& url, std::uint64_t size, std::optional<std::uint32_t> pinned,
                            const std::string& group, unsigned connections, std::chrono::milliseconds window,
                            const MeasureNet& net = {});

// Ranks the candidates, measures the six fastest and the address that normal
// name resolution gives (the baseline), all at once, and chooses up to three.
PreferIpReport probe_preferred_ips(const PreferIpConfig& config, const std::vector<PreferIpCandidate>& candidates,
                                   const ProbeStages& stages = {});

// ---- selection ---------------------------------------------------------------------------------

// The settings of a measurement for this first source and manifest, or none
// when the source is not https on the download host or no file is large
// enough to measure.
std::optional<PreferIpConfig> prefer_ips_config(std::optional<std::string_view> first_source, const Manifest& manifest);
// The same against another download host.
std::optional<PreferIpConfig> prefer_ips_config_for(std::optional<std::string_view> first_source,
                                                    const Manifest& manifest, std::string_view download_host);
std::vector<PreferIpCandidate> preferred_ip_candidates(const std::optional<PreferIps>& prefer_ips, std::uint64_t seed);
// The report's chosen addresses that lie in the edge ranges, when the report
// may be used for downloads.
std::optional<PreferredIps> preferred_ips_of(const PreferIpReport& report);

struct PreferIpPick {
    PreferIpReport report;
    std::optional<PreferredIps> ips;
};

using PreferIpLog = std::function<void(const std::string&)>;
using PreferIpReportSink = std::function<void(const PreferIpReport&)>;
using ProbeStage = std::function<PreferIpReport(const PreferIpConfig&, const std::vector<PreferIpCandidate>&)>;

class PreferIpCache;

// What the selection reaches outside itself; every other empty member means
// the real one (the probes, the wall clock, the project's download host).
struct SelectionStages {
    ProbeStage probe;
    // The run's memory of the last measurement; none: every selection measures.
    PreferIpCache* cache = nullptr;
    std::function<std::uint64_t()> unix_nanos;
    std::string download_host;
};

// Chooses preferred download addresses for the first source, measuring only
// when no result for its host is younger than the manifest's ttl. A fresh
// measurement is logged, cached and passed to `report_sink`. None when
// QUILLANE_NO_PREFER_IP is "1" or the selection does not apply.
std::optional<PreferIpPick> pick_preferred_ips(const std::vector<std::string>& sources, const Manifest& manifest,
                                               const PreferIpLog& log, const PreferIpReportSink& report_sink,
                                               const SelectionStages& stages = {});

// Body of the upload thread: posts the report's JSON form to the server's
// /launcher/api/dl-probe; a failure is only logged.
void cfpick_upload_task(const std::string& server_base, const nlohmann::json& report);

// ---- result cache -------------------------------------------------------------------------

// One entry at most: the latest report and when it was stored.
class PreferIpCache {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit PreferIpCache(Clock clock = {});

    // A copy of the stored report when it is for exactly this host and younger
    // than `ttl`.
    std::optional<PreferIpReport> get(std::string_view host, std::chrono::seconds ttl) const;
    void store(const PreferIpReport& report);

  private:
    struct Entry {
        std::string host;
        std::chrono::steady_clock::time_point stored_at;
        PreferIpReport report;
    };
    Clock clock_;
    mutable std::mutex mu_;
    std::optional<Entry> entry_;
};

} // namespace bm

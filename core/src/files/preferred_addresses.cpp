/*
 * Chooses fast edge addresses for the download host by measuring them. Candidates come from the
 * manifest's address groups plus random addresses drawn from the wider edge ranges. All of them
 * are timed by TCP connect in parallel; the fastest few are then downloaded from side by side with
 * a plain DNS baseline inside one shared window, and the best by throughput form the report.
 * pick_preferred_ips is the entry point: it checks the opt-out variable and builds the
 * configuration from the first source. It then reuses a report from the process-wide single-entry
 * cache while that report is younger than the ttl, and otherwise probes, logs, stores and passes
 * the new report to a sink.
 */
#include "files/preferred_addresses.hpp"

#include <algorithm>
#include <condition_variable>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/fan_out.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/net.hpp"
#include "server/api.hpp"
#include "services/log.hpp"

namespace bm {

// ---- addresses -------------------------------------------------------------------------

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
    std::uint32_t out = 0;
    std::size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') return std::nullopt;
            ++pos;
        }
        const std::size_t start = pos;
        unsigned value = 0;
        // Because of the three-digit cap, "1234.0.0.0" stops after "123" and then fails on the
        // missing dot instead of overflowing.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
        }
        const std::size_t len = pos - start;
        // A value such as "256" or a leading zero as in "01" rejects the whole text, while a lone
        // "0" is allowed.
        if (len == 0 || value > 255 || (len > 1 && text[start] == '0')) return std::nullopt;
        // Each part shifts in as the next lower byte, so the first part ends up in the top eight
        // bits.
        out = (out << 8) | value;
    }
    if (pos != text.size()) return std::nullopt;
    return out;
}

std::string format_ipv4(std::uint32_t ip) {
    // Inverse of parse_ipv4, top byte first: 0xC0A80001 prints as 192.168.0.1.
    return fmt::format("{}.{}.{}.{}", ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff);
}

namespace {

constexpr std::uint32_t host_mask(std::uint8_t prefix) {
    // Prefixes of 32 or more are answered without a shift, since shifting a 32-bit value by 32 is
    // undefined; e.g. prefix 20 gives 0x00000fff.
    return prefix >= 32 ? 0 : (prefix == 0 ? 0xffffffffu : (0xffffffffu >> prefix));
}

bool in_range(std::uint32_t ip, const EdgeRange& r) {
    const std::uint32_t net = ~host_mask(r.prefix);
    return (ip & net) == (r.base & net);
}

// The rows wide enough (prefix below 16) to draw random addresses from.
constexpr auto kGeneratorRows = [] {
    // Filled once at compile time with the wide rows, in EDGE_RANGES order.
    std::array<EdgeRange, 4> rows{};
    std::size_t n = 0;
    for (const auto& r : EDGE_RANGES)
        if (r.prefix < 16) rows[n++] = r;
    return rows;
}();

std::uint64_t xorshift(std::uint64_t s) {
    // A zero state would stay zero forever, which is why candidates_from_groups forces its seed
    // odd.
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
}

nlohmann::ordered_json opt_json(const auto& v) {
    // An empty optional becomes JSON null, so every key of a probe is present even when it was not
    // measured.
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

} // namespace

bool in_edge_ranges(std::uint32_t ip) {
    // Used both to filter manifest candidates and to check the best list before it is handed out.
    return std::any_of(EDGE_RANGES.begin(), EDGE_RANGES.end(), [&](const EdgeRange& r) { return in_range(ip, r); });
}

// ---- records -------------------------------------------------------------------------

nlohmann::ordered_json PreferIpProbe::serialize() const {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["ip"] = opt_json(ip);
    o["group"] = group;
    o["connect_ms"] = opt_json(connect_ms);
    o["total_ms"] = opt_json(total_ms);
    o["bps"] = opt_json(bps);
    o["colo"] = opt_json(colo);
    o["err"] = opt_json(err);
    return o;
}

Result<nlohmann::ordered_json> PreferIpReport::serialize() const {
    // Fields are written in a fixed key order; candidates is only the count of addresses tried.
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["host"] = host;
    o["enabled"] = enabled;
    o["prefer_updated_at"] = opt_json(prefer_updated_at);
    o["candidates"] = candidates;
    o["baseline"] = baseline ? baseline->serialize() : nlohmann::ordered_json(nullptr);
    o["measured"] = nlohmann::ordered_json::array();
    for (const auto& p : measured)
        o["measured"].push_back(p.serialize());
    o["best"] = best;
    o["elapsed_ms"] = elapsed_ms;
    // Error texts come from the network stack and may hold bytes that are not
    // UTF-8; the writer refuses those, and the callers record null instead.
    try {
        (void)o.dump();
    } catch (const std::exception& e) {
        return fail(CoreError::json(e.what()));
    }
    return o;
}

nlohmann::ordered_json report_json_or_null(const PreferIpReport& report) {
    // Collapses a report that will not serialize into a single JSON null, so logging or uploading
    // it cannot fail on it.
    auto v = report.serialize();
    return v ? std::move(*v) : nlohmann::ordered_json(nullptr);
}

// ---- settings ------------------------------------------------------------------------

std::optional<std::size_t> probe_file_index(std::span<const std::uint64_t> sizes) {
    // Prefers the smallest file of at least kProbeFileLarge and, failing that, the largest file of
    // at least kProbeFileSmall; otherwise there is none. On equal sizes the large pass keeps the
    // first index because of its strict <, while the small pass moves to the last index because of
    // its >=.
    std::optional<std::size_t> large;
    for (std::size_t i = 0; i < sizes.size(); ++i)
        if (sizes[i] >= kProbeFileLarge && (!large || sizes[i] < sizes[*large])) large = i;
    if (large) return large;
    std::optional<std::size_t> small;
    for (std::size_t i = 0; i < sizes.size(); ++i)
        if (sizes[i] >= kProbeFileSmall && (!small || sizes[i] >= sizes[*small])) small = i;
    return small;
}

std::chrono::milliseconds probe_budget(std::optional<std::uint64_t> probe_ms) {
    // A missing budget means 5000 ms, and any value is held to 1000..10000 ms, so 200 gives 1000
    // and 30000 gives 10000.
    const std::uint64_t ms = std::clamp<std::uint64_t>(probe_ms.value_or(5000), 1000, 10000);
    return std::chrono::milliseconds(ms);
}

std::chrono::seconds result_ttl(std::optional<std::uint64_t> ttl_h) {
    // A missing value means 6 hours; 0 is raised to 1 and anything over 24 is lowered to 24.
    std::uint64_t h = ttl_h.value_or(6);
    if (h == 0) h = 1;
    if (h > 24) h = 24;
    return std::chrono::hours(h);
}

// ---- candidates ------------------------------------------------------------------------

std::vector<PreferIpCandidate> candidates_from_groups(const AddressGroups* groups, std::uint64_t seed) {
    // Manifest addresses come first, then random ones. A linear scan over everything taken so far
    // drops duplicates across both sources.
    std::vector<PreferIpCandidate> out;
    const auto listed = [&](std::uint32_t ip) {
        return std::any_of(out.begin(), out.end(), [&](const PreferIpCandidate& c) { return c.ip == ip; });
    };
    if (groups != nullptr) {
        for (const auto& [name, texts] : *groups) { // std::map: byte order of the names
            std::size_t taken = 0;
            for (const auto& text : texts) {
                // Only accepted addresses use up a group's quota; unparsable, out-of-range or
                // repeated texts are skipped without counting.
                if (taken == kPerGroupCandidates) break;
                const auto ip = parse_ipv4(trim_white_space(text, WhiteSpace::Ascii));
                if (!ip || !in_edge_ranges(*ip) || listed(*ip)) continue;
                out.push_back({name, *ip});
                ++taken;
            }
        }
    }
    // Setting the low bit keeps the state nonzero, and the same seed always yields the same
    // generated addresses.
    std::uint64_t s = seed | 1;
    std::size_t generated = 0;
    for (int attempt = 0; attempt < kGeneratorAttempts && generated < kGeneratedCandidates; ++attempt) {
        s = xorshift(s);
        const auto& row = kGeneratorRows[s % kGeneratorRows.size()];
        s = xorshift(s);
        const std::uint32_t ip = row.base | (static_cast<std::uint32_t>(s) & host_mask(row.prefix));
        const std::uint32_t last = ip & 0xff;
        // Addresses ending in .0 or .255 are skipped, and a skipped draw still uses up one of the
        // attempts.
        if (last == 0 || last == 255 || listed(ip)) continue;
        out.push_back({"builtin", ip});
        ++generated;
    }
    return out;
}

// ---- choice and log texts ----------------------------------------------------------------

std::vector<std::string> best_by_speed(const std::vector<PreferIpProbe>& measured, std::size_t count) {
    // A probe counts only with no error and with speed, colo and address all present, so a
    // measurement without a pinned address never qualifies. The stable sort keeps measurement
    // order among equal speeds.
    std::vector<const PreferIpProbe*> usable;
    for (const auto& p : measured)
        if (!p.err && p.bps && p.colo && p.ip) usable.push_back(&p);
    std::stable_sort(usable.begin(), usable.end(), [](const auto* a, const auto* b) { return *a->bps > *b->bps; });
    std::vector<std::string> out;
    for (std::size_t i = 0; i < usable.size() && i < count; ++i)
        out.push_back(*usable[i]->ip);
    return out;
}

std::string format_probe_result(const PreferIpProbe& p) {
    // Speed prints in decimal megabytes per second, so 2500000 bps shows as 2.50MB/s. Without a
    // speed, the error text takes its place, and a missing address reads "dns".
    std::string speed;
    if (p.bps)
        speed = fmt::format("{:.2f}MB/s", static_cast<double>(*p.bps) / 1'000'000.0);
    else if (p.err)
        speed = *p.err;
    return fmt::format("{}[{}] {}ms {} {}", p.ip.value_or("dns"), p.group,
                       p.total_ms ? std::to_string(*p.total_ms) : std::string("-"), speed, p.colo.value_or(""));
}

std::string summarize_preferred_ips(const PreferIpReport& r) {
    // All probes go onto one log line, joined by "; ", with the baseline shown as "-" when absent.
    std::vector<std::string> measured;
    measured.reserve(r.measured.size());
    for (const auto& p : r.measured)
        measured.push_back(format_probe_result(p));
    return fmt::format("cfpick host={} enabled={} cands={} {}ms baseline: {} | measured: {} | best: [{}]", r.host,
                       r.enabled ? "true" : "false", r.candidates, r.elapsed_ms,
                       r.baseline ? format_probe_result(*r.baseline) : std::string("-"), fmt::join(measured, "; "),
                       fmt::join(r.best, ", "));
}

std::optional<std::string> parse_colo(std::string_view value) {
    // Keeps the text after the last dash, or the whole trimmed value when there is no dash, and
    // accepts it only as exactly three ASCII capitals. "abc123-XYZ" gives "XYZ"; "abc-Xyz" and
    // "abc-XY" give none.
    value = trim_white_space(value, WhiteSpace::Ascii);
    if (const auto dash = value.rfind('-'); dash != std::string_view::npos) value = value.substr(dash + 1);
    if (value.size() != 3) return std::nullopt;
    for (char c : value)
        if (c < 'A' || c > 'Z') return std::nullopt;
    return std::string(value);
}

std::string url_host_part(std::string_view url) {
    // An unparsable URL yields an empty host.
    const auto parsed = parse_url(url, UrlScheme::Optional);
    return parsed ? parsed->host : std::string();
}

std::string probe_error_text(std::string_view text) {
    if (text.starts_with("http") && text.size() > 4) {
        if (const auto sep = text.find(": ", 4); sep != std::string_view::npos) text = text.substr(sep + 2);
    }
    return utf8_prefix(text, 80);
}

// ---- probes ----------------------------------------------------------------------------------

namespace {

using SteadyClock = std::chrono::steady_clock;

// The transport's own text for a network failure, the full display otherwise.
std::string client_error_text(const CoreError& e) { return e.is(CoreError::Kind::Network) ? e.text : e.display(); }

Status real_tcp_connect(std::uint32_t ip, std::uint16_t port, std::chrono::milliseconds timeout) {
    return platform::tcp_connect(format_ipv4(ip), port, timeout);
}

// Collects connect results from parallel threads under mu; only successful connects are added.
struct RankedList {
    std::mutex mu;
    std::vector<RankedCandidate> items;
};

void connect_probe_thread(const PreferIpCandidate& cand, std::uint16_t port, std::chrono::milliseconds timeout,
                          const TcpConnector& connect, const ConnectClock& clock, RankedList& out) {
    // Times one connect with the injected clock; a failed connect adds nothing, so the candidate
    // drops out of the ranking.
    const auto start = clock();
    if (!connect(cand.ip, port, timeout)) return;
    const auto ms = platform::whole_ms(clock() - start);
    std::lock_guard lock(out.mu);
    out.items.push_back({cand.group, cand.ip, ms});
}

// Shared by the connections of one measurement.
struct MeasureContext {
    std::string url;
    std::uint64_t size = 0;
    // Bytes per connection; measure_speed keeps it at least 1 so the range arithmetic stays
    // defined.
    std::uint64_t chunk = 1;
    SteadyClock::time_point start;
    std::chrono::milliseconds window{0};
    const platform::HttpAgent* agent = nullptr;
    // Summed over all connections of the measurement; the speed is computed from this total.
    std::atomic<std::uint64_t> bytes{0};
    // Set when the window closes, so a reply that stalls ends there instead
    // of holding the measurement.
    std::atomic<bool> window_over{false};
    std::mutex colo_mu;
    std::optional<std::string> colo;
    std::mutex err_mu;
    std::vector<std::string> errors;

    // Either the flag set by the waiter or the clock alone ends the window, so a connection sees
    // the end even before the waiter wakes.
    bool window_reached() const { return window_over.load() || SteadyClock::now() - start >= window; }
    void add_error(std::string text) {
        std::lock_guard lock(err_mu);
        errors.push_back(std::move(text));
    }
};

void range_probe_worker(MeasureContext& ctx, unsigned index) {
    // Connection i asks for bytes chunk*i through chunk*(i+1)-1, capped at the last byte of the
    // file. Size 10 with 3 connections gives chunk 3 and the ranges 0-2, 3-5 and 6-8.
    const std::uint64_t first = ctx.chunk * index;
    const std::uint64_t end = ctx.chunk * (index + 1) - 1;
    const std::uint64_t last = ctx.size == 0 ? first : std::min(end, ctx.size - 1);

    platform::HttpRequest req;
    req.url = ctx.url;
    req.headers = {{"Range", fmt::format("bytes={}-{}", first, last)}};
    req.cancel = &ctx.window_over;
    req.on_head = [&](const platform::HttpResponse& head) {
        // Refuses statuses of 400 and above before reading cf-ray, so a colo is recorded only from
        // replies below 400. Only the first colo seen by any connection is kept.
        if (head.status >= 400) return false;
        if (const auto ray = head.header("cf-ray")) {
            if (auto colo = parse_colo(*ray)) {
                std::lock_guard lock(ctx.colo_mu);
                if (!ctx.colo) ctx.colo = std::move(colo);
            }
        }
        if (head.status != 200 && head.status != 206) return false;
        return !ctx.window_reached();
    };
    req.on_data = [&](std::string_view piece) {
        // Each piece is counted before the window test, so bytes arriving just after the window
        // still add to the total.
        ctx.bytes.fetch_add(piece.size());
        return !ctx.window_reached();
    };

    auto res = ctx.agent->perform(req);
    if (!res) {
        // The window closing while a reply was awaited or stalled is the
        // normal end of a measurement, not a failure of the address.
        if (res.error().is(CoreError::Kind::Cancelled) && ctx.window_over.load()) return;
        ctx.add_error(probe_error_text(client_error_text(res.error())));
        return;
    }
    const int status = res->status;
    // Status failures are recorded too, so a probe that got no bytes can report why; the URL
    // prefix is stripped by probe_error_text.
    if (status >= 400) {
        ctx.add_error(probe_error_text(fmt::format("{}: status code {}", res->url, status)));
    } else if (status != 200 && status != 206) {
        ctx.add_error(fmt::format("status {}", status));
    }
}

} // namespace

std::chrono::milliseconds connect_timeout_for(std::chrono::milliseconds budget) {
    // A third of the probe budget, at most 1500 ms: the default 5000 ms gives 1500, and 3000 ms
    // gives 1000.
    return std::min(budget / 3, std::chrono::milliseconds(1500));
}

std::chrono::milliseconds measure_window(std::chrono::milliseconds budget, std::chrono::milliseconds spent) {
    // The budget left after the connect phase, less 500 ms of slack, held to 500..2500 ms. Budget
    // 5000 with 1600 spent gives 2900, cut to 2500; budget 1000 with 900 spent gives -400, raised
    // to 500.
    auto w = budget - spent - std::chrono::milliseconds(500);
    if (w.count() < 0) w = std::chrono::milliseconds(0);
    return std::clamp(w, std::chrono::milliseconds(500), std::chrono::milliseconds(2500));
}

std::vector<RankedCandidate> connect_phase(const std::vector<PreferIpCandidate>& candidates, std::uint16_t port,
                                           std::chrono::milliseconds timeout, const TcpConnector& connect,
                                           const ConnectClock& clock) {
    // Empty callables fall back to the real TCP connect and the steady clock.
    const TcpConnector& conn = connect ? connect : TcpConnector(real_tcp_connect);
    const ConnectClock& now = clock ? clock : ConnectClock(SteadyClock::now);
    RankedList ranked;
    // The connections are timed side by side; a candidate whose thread
    // cannot start is left out of the ranking.
    fan_out_side_by_side(candidates.size(),
                         [&](std::size_t i) { connect_probe_thread(candidates[i], port, timeout, conn, now, ranked); });
    // Fastest connect first; the stable sort keeps equal times in the order their threads
    // finished.
    std::stable_sort(ranked.items.begin(), ranked.items.end(),
                     [](const RankedCandidate& a, const RankedCandidate& b) { return a.connect_ms < b.connect_ms; });
    return std::move(ranked.items);
}

PreferIpProbe measure_speed(const std::string& url, std::uint64_t size, std::optional<std::uint32_t> pinned,
                            const std::string& group, unsigned connections, std::chrono::milliseconds window,
                            const MeasureNet& net) {
    // Each measurement builds its own direct agent. A pinned address is answered by a resolver
    // that returns only that address for any host, and the baseline uses the system resolver.
    platform::HttpAgentOptions opts;
    opts.connect_timeout = kMeasureConnectTimeout;
    opts.direct = true;
    // A hard ceiling behind the window flag, should a transport miss it.
    opts.overall_timeout = std::max(window, kMeasureConnectTimeout) + std::chrono::seconds(2);
    if (pinned) {
        const std::string addr = format_ipv4(*pinned);
        opts.resolver = [addr](std::string_view, std::uint16_t) -> Result<std::vector<std::string>> {
            return std::vector<std::string>{addr};
        };
    } else {
        opts.resolver = net.system_resolver;
    }
    opts.ca_file = net.ca_file;
    const platform::HttpAgent agent(std::move(opts));

    // Zero connections is raised to one. The chunk is the size divided evenly, at least 1 byte, so
    // 8000000 bytes over 4 connections gives 2000000 per range.
    connections = std::max(connections, 1u);
    MeasureContext ctx;
    ctx.url = url;
    ctx.size = size;
    ctx.chunk = std::max<std::uint64_t>(size / connections, 1);
    ctx.window = window;
    ctx.agent = &agent;
    ctx.start = SteadyClock::now();

    std::mutex done_mu;
    std::condition_variable done_cv;
    // Counts connections that have not yet ended, including those whose thread failed to start, so
    // the waiter can return early once all have finished.
    unsigned running = connections;
    const auto finished = [&] {
        std::lock_guard lock(done_mu);
        --running;
        done_cv.notify_all();
    };
    fan_out_side_by_side(
        connections,
        [&](std::size_t i) {
            range_probe_worker(ctx, static_cast<unsigned>(i));
            finished();
        },
        [&](std::size_t) {
            ctx.add_error("could not start a connection thread");
            finished();
        },
        [&] {
            // The window ends the measurement: a connection still waiting
            // for its reply then is cancelled.
            {
                std::unique_lock lock(done_mu);
                // Returns at the window's end, or sooner if every connection has already finished.
                done_cv.wait_until(lock, ctx.start + window, [&] { return running == 0; });
            }
            ctx.window_over.store(true);
        });

    // Elapsed time is at least 1 ms so the division is defined. The rate is in bytes per second:
    // 3000000 bytes in 1500 ms gives 2000000.
    const std::uint64_t ms = std::max<std::uint64_t>(platform::ms_since(ctx.start), 1);
    PreferIpProbe out;
    if (pinned) out.ip = format_ipv4(*pinned);
    out.group = group;
    out.total_ms = ms;
    out.colo = ctx.colo;
    const std::uint64_t bytes = ctx.bytes.load();
    // Any bytes received count as success even if some connections failed. With none, the first
    // recorded error is reported, or "no data".
    if (bytes > 0) {
        out.bps = bytes * 1000 / ms;
    } else {
        out.err = ctx.errors.empty() ? std::string("no data") : ctx.errors.front();
    }
    return out;
}

PreferIpReport probe_preferred_ips(const PreferIpConfig& config, const std::vector<PreferIpCandidate>& candidates,
                                   const ProbeStages& stages) {
    // One budget covers both phases: the connect time is subtracted before the window is computed,
    // and only the kMeasuredCandidates fastest connects are measured.
    const auto start = SteadyClock::now();
    PreferIpReport report;
    report.host = url_host_part(config.probe_url);
    report.enabled = config.enabled;
    report.prefer_updated_at = config.updated_at;
    report.candidates = candidates.size();

    auto ranked = connect_phase(candidates, kEdgePort, connect_timeout_for(config.probe), stages.connect, stages.clock);
    if (ranked.size() > kMeasuredCandidates) ranked.resize(kMeasuredCandidates);
    const auto window =
        measure_window(config.probe, std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start));

    // Slot 0 is the baseline, slot 1 + rank each kept candidate; an empty slot
    // is a measurement whose thread could not start.
    std::vector<std::optional<PreferIpProbe>> results(ranked.size() + 1);
    // The baseline and every kept candidate are measured side by side, so they all share the same
    // window.
    fan_out_side_by_side(results.size(), [&](std::size_t slot) {
        if (slot == 0) {
            results[0] = measure_speed(config.probe_url, config.probe_size, std::nullopt, "dns", kProbeConnections,
                                       window, stages.net);
            return;
        }
        const auto& cand = ranked[slot - 1];
        auto probe = measure_speed(config.probe_url, config.probe_size, cand.ip, cand.group, kProbeConnections, window,
                                   stages.net);
        // Carries over the connect time from the ranking; the baseline has none.
        probe.connect_ms = cand.connect_ms;
        results[slot] = std::move(probe);
    });

    // The baseline stays empty if its thread could not start. Empty candidate slots are skipped,
    // so measured keeps the connect ranking order.
    report.baseline = std::move(results[0]);
    for (std::size_t i = 1; i < results.size(); ++i)
        if (results[i]) report.measured.push_back(std::move(*results[i]));
    report.best = best_by_speed(report.measured, kBestCount);
    report.elapsed_ms = platform::ms_since(start);
    return report;
}

// ---- result cache ------------------------------------------------------------------------

PreferIpCache::PreferIpCache(Clock clock) : clock_(std::move(clock)) {
    // An empty clock falls back to the steady clock.
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

std::optional<PreferIpReport> PreferIpCache::get(std::string_view host, std::chrono::seconds ttl) const {
    const auto now = clock_();
    std::lock_guard lock(mu_);
    // Holds a single entry: another host, or an age at or beyond ttl, is a miss. The clock is read
    // before the lock is taken.
    if (!entry_ || entry_->host != host || now - entry_->stored_at >= ttl) return std::nullopt;
    return entry_->report;
}

void PreferIpCache::store(const PreferIpReport& report) {
    const auto now = clock_();
    std::lock_guard lock(mu_);
    // Each store replaces the previous entry, whatever its host.
    entry_ = Entry{report.host, now, report};
}

namespace {
PreferIpCache& process_cache() {
    // Created on first use and shared by every caller in the process.
    static PreferIpCache cache;
    return cache;
}
} // namespace

std::optional<PreferIpReport> cached_preferred_ips(std::string_view host, std::chrono::seconds ttl) {
    return process_cache().get(host, ttl);
}

void store_preferred_ips(const PreferIpReport& report) { process_cache().store(report); }

} // namespace bm

namespace bm {

// ---- selection ----------------------------------------------------------------------------

std::optional<PreferIpConfig> prefer_ips_config(std::optional<std::string_view> first_source,
                                                const Manifest& manifest) {
    return prefer_ips_config_for(first_source, manifest, kDownloadHost);
}

std::optional<PreferIpConfig> prefer_ips_config_for(std::optional<std::string_view> first_source,
                                                    const Manifest& manifest, std::string_view download_host) {
    // Only an https first source on the download host qualifies. The probe file is then chosen
    // from the manifest by size, and no suitable file means no configuration.
    if (!first_source || !first_source->starts_with("https://") || url_host_part(*first_source) != download_host)
        return std::nullopt;
    std::vector<std::uint64_t> sizes;
    sizes.reserve(manifest.files.size());
    for (const auto& f : manifest.files)
        sizes.push_back(f.size);
    const auto index = probe_file_index(sizes);
    if (!index) return std::nullopt;
    const auto& file = manifest.files[*index];

    PreferIpConfig cfg;
    cfg.host = url_host_part(*first_source);
    cfg.probe_url = download_url(*first_source, file.path);
    cfg.probe_size = file.size;
    const auto& pi = manifest.prefer_ips;
    // Without a prefer_ips block, the budget and ttl take their defaults and enabled is false.
    cfg.probe = probe_budget(pi ? pi->probe_ms : std::nullopt);
    cfg.ttl = result_ttl(pi ? pi->ttl_h : std::nullopt);
    cfg.enabled = pi && pi->enabled;
    cfg.updated_at = pi ? pi->updated_at : std::nullopt;
    return cfg;
}

std::vector<PreferIpCandidate> preferred_ip_candidates(const std::optional<PreferIps>& prefer_ips, std::uint64_t seed) {
    return candidates_from_groups(prefer_ips ? &prefer_ips->groups : nullptr, seed);
}

std::optional<PreferredIps> preferred_ips_of(const PreferIpReport& report) {
    // A disabled report gives nothing. The best addresses are parsed again and kept only if they
    // lie in the edge ranges, and an empty result also gives nothing.
    if (!report.enabled) return std::nullopt;
    PreferredIps out;
    out.host = report.host;
    for (const auto& text : report.best) {
        const auto ip = parse_ipv4(text);
        if (ip && in_edge_ranges(*ip)) out.ips.push_back(format_ipv4(*ip));
    }
    if (out.ips.empty()) return std::nullopt;
    return out;
}

std::optional<PreferIpPick> pick_preferred_ips(const std::vector<std::string>& sources, const Manifest& manifest,
                                               const PreferIpLog& log, const PreferIpReportSink& report_sink,
                                               const SelectionStages& stages) {
    const auto say = [&](const std::string& line) {
        if (log) log(line);
    };
    // Checked before anything else, so the variable also bypasses a cached report.
    if (platform::env_flag("QUILLANE_NO_PREFER_IP")) {
        say("cfpick: disabled by QUILLANE_NO_PREFER_IP");
        return std::nullopt;
    }
    const std::string_view host = stages.download_host.empty() ? kDownloadHost : std::string_view(stages.download_host);
    const auto cfg = prefer_ips_config_for(
        sources.empty() ? std::nullopt : std::optional<std::string_view>(sources.front()), manifest, host);
    if (!cfg) return std::nullopt;

    std::optional<PreferIpReport> report =
        stages.cache ? stages.cache->get(cfg->host, cfg->ttl) : cached_preferred_ips(cfg->host, cfg->ttl);
    if (!report) {
        const std::uint64_t nanos = stages.unix_nanos ? stages.unix_nanos() : platform::unix_nanos();
        const std::uint64_t seed = nanos == 0 ? 7 : nanos; // 0: the clock stands before 1970
        const auto candidates = preferred_ip_candidates(manifest.prefer_ips, seed);
        // Only a freshly probed report is logged, stored and passed to the sink; a cached one is
        // reused silently.
        report = stages.probe ? stages.probe(*cfg, candidates) : probe_preferred_ips(*cfg, candidates);
        say(summarize_preferred_ips(*report));
        if (stages.cache)
            stages.cache->store(*report);
        else
            store_preferred_ips(*report);
        if (report_sink) report_sink(*report);
    }
    // A reused report may come from a manifest that said otherwise.
    report->enabled = cfg->enabled;
    PreferIpPick pick{*report, preferred_ips_of(*report)};
    return pick;
}

void cfpick_upload_task(const std::string& server_base, const nlohmann::json& report) {
    const ApiClient client(server_base);
    // An upload failure is only logged; nothing is returned or retried.
    if (auto sent = client.post_dl_probe(report); !sent)
        app_log(fmt::format("cfpick upload failed (ignored): {}", sent.error().display()));
}

} // namespace bm

/*
 * Chooses preferred edge addresses for a host and keeps the result. Candidates come from
 * configured groups, filtered to the edge ranges, plus pseudo-random ones from the wide ranges;
 * once they are probed, best_by_speed ranks the usable probes, and PreferIpReport carries the run
 * into JSON and a one-line log summary. A single-entry process cache holds the last report until
 * its time to live runs out, and the settings helpers clamp the probe budget and time to live and
 * pick a probe file by size.
 */
#include "cfpick.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>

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
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
        }
        const std::size_t len = pos - start;
        if (len == 0 || value > 255 || (len > 1 && text[start] == '0')) return std::nullopt;
        out = (out << 8) | value;
    }
    if (pos != text.size()) return std::nullopt;
    return out;
}

std::string format_ipv4(std::uint32_t ip) {
    return fmt::format("{}.{}.{}.{}", ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff);
}

namespace {

constexpr std::uint32_t host_mask(std::uint8_t prefix) {
    // The host bits of a prefix: /12 gives 0x000FFFFF; 32 and above give 0 before any shift, so
    // the shift never reaches 32 bits, which is undefined for a 32-bit value.
    return prefix >= 32 ? 0 : (prefix == 0 ? 0xffffffffu : (0xffffffffu >> prefix));
}

bool in_range(std::uint32_t ip, const EdgeRange& r) {
    const std::uint32_t net = ~host_mask(r.prefix);
    return (ip & net) == (r.base & net);
}

// The rows wide enough (prefix below 16) to draw random addresses from.
constexpr auto kGeneratorRows = [] {
    std::array<EdgeRange, 4> rows{};
    std::size_t n = 0;
    for (const auto& r : EDGE_RANGES)
        if (r.prefix < 16) rows[n++] = r;
    return rows;
}();

std::uint64_t xorshift(std::uint64_t s) {
    // The 13/7/17 shift triple of the 64-bit xorshift; a zero state stays zero forever, hence the
    // seed | 1 below.
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_ascii_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back()))
        s.remove_suffix(1);
    return s;
}

// Cuts UTF-8 text after `n` characters (code points), never inside one.
std::string first_chars(std::string_view s, std::size_t n) {
    // Counts lead bytes (those not of the form 10xxxxxx) and cuts before the (n+1)-th, so "héllo"
    // with n = 2 gives "hé", its two-byte é kept whole.
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (count == n) return std::string(s.substr(0, i));
            ++count;
        }
    }
    return std::string(s);
}

nlohmann::ordered_json opt_json(const auto& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

} // namespace

bool in_edge_ranges(std::uint32_t ip) {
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
    auto v = report.serialize();
    return v ? std::move(*v) : nlohmann::ordered_json(nullptr);
}

// ---- settings ------------------------------------------------------------------------

std::optional<std::size_t> probe_file_index(std::span<const std::uint64_t> sizes) {
    // First pass: the smallest size at or above kProbeFileLarge, the strict < keeping the earliest
    // of equal sizes; only when none qualifies, the largest at or above kProbeFileSmall, the >=
    // keeping the last of equal sizes. An empty span gives none.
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
    // Unset means 5000 ms; any value is held in 1000..10000, so 200 becomes 1000 and 60000 becomes
    // 10000.
    const std::uint64_t ms = std::clamp<std::uint64_t>(probe_ms.value_or(5000), 1000, 10000);
    return std::chrono::milliseconds(ms);
}

std::chrono::seconds result_ttl(std::optional<std::uint64_t> ttl_h) {
    std::uint64_t h = ttl_h.value_or(6);
    // Unset means 6 hours, 0 becomes 1 and anything above 24 becomes 24; the hours convert to
    // seconds on return.
    if (h == 0) h = 1;
    if (h > 24) h = 24;
    return std::chrono::hours(h);
}

// ---- candidates ------------------------------------------------------------------------

std::vector<PreferIpCandidate> candidates_from_groups(const AddressGroups* groups, std::uint64_t seed) {
    std::vector<PreferIpCandidate> out;
    // Linear scan over what is already chosen, which keeps each address once across all groups and
    // the generated ones; the earlier group keeps a shared address.
    const auto listed = [&](std::uint32_t ip) {
        return std::any_of(out.begin(), out.end(), [&](const PreferIpCandidate& c) { return c.ip == ip; });
    };
    if (groups != nullptr) {
        for (const auto& [name, texts] : *groups) { // std::map: byte order of the names
            std::size_t taken = 0;
            for (const auto& text : texts) {
                if (taken == kPerGroupCandidates) break;
                // Entries are trimmed of ASCII space; ones that do not parse, lie outside the edge
                // ranges or repeat are skipped without counting towards the group's
                // kPerGroupCandidates.
                const auto ip = parse_ipv4(trim(text));
                if (!ip || !in_edge_ranges(*ip) || listed(*ip)) continue;
                out.push_back({name, *ip});
                ++taken;
            }
        }
    }
    // The same seed always yields the same generated addresses.
    std::uint64_t s = seed | 1;
    std::size_t generated = 0;
    for (int attempt = 0; attempt < kGeneratorAttempts && generated < kGeneratedCandidates; ++attempt) {
        s = xorshift(s);
        // One state step chooses the row, the next fills its host bits; addresses ending in .0 or
        // .255 and repeats are dropped, and the attempt cap can leave fewer than
        // kGeneratedCandidates.
        const auto& row = kGeneratorRows[s % kGeneratorRows.size()];
        s = xorshift(s);
        const std::uint32_t ip = row.base | (static_cast<std::uint32_t>(s) & host_mask(row.prefix));
        const std::uint32_t last = ip & 0xff;
        if (last == 0 || last == 255 || listed(ip)) continue;
        out.push_back({"builtin", ip});
        ++generated;
    }
    return out;
}

// ---- choice and log texts ----------------------------------------------------------------

std::vector<std::string> best_by_speed(const std::vector<PreferIpProbe>& measured, std::size_t count) {
    std::vector<const PreferIpProbe*> usable;
    // A probe is usable only with no error and with speed, colo and address all present.
    for (const auto& p : measured)
        if (!p.err && p.bps && p.colo && p.ip) usable.push_back(&p);
    std::stable_sort(usable.begin(), usable.end(), [](const auto* a, const auto* b) { return *a->bps > *b->bps; });
    std::vector<std::string> out;
    for (std::size_t i = 0; i < usable.size() && i < count; ++i)
        out.push_back(*usable[i]->ip);
    return out;
}

std::string format_probe_result(const PreferIpProbe& p) {
    std::string speed;
    // Decimal megabytes, two places: 12,345,678 bytes per second gives "12.35MB/s"; without a
    // speed the error text is shown, and with neither the field is empty.
    if (p.bps)
        speed = fmt::format("{:.2f}MB/s", static_cast<double>(*p.bps) / 1'000'000.0);
    else if (p.err)
        speed = *p.err;
    // A probe with no address shows "dns" and one with no total time shows "-".
    return fmt::format("{}[{}] {}ms {} {}", p.ip.value_or("dns"), p.group,
                       p.total_ms ? std::to_string(*p.total_ms) : std::string("-"), speed, p.colo.value_or(""));
}

std::string summarize_preferred_ips(const PreferIpReport& r) {
    std::vector<std::string> measured;
    for (const auto& p : r.measured)
        measured.push_back(format_probe_result(p));
    return fmt::format("cfpick host={} enabled={} cands={} {}ms baseline: {} | measured: {} | best: [{}]", r.host,
                       r.enabled ? "true" : "false", r.candidates, r.elapsed_ms,
                       r.baseline ? format_probe_result(*r.baseline) : std::string("-"), fmt::join(measured, "; "),
                       fmt::join(r.best, ", "));
}

std::optional<std::string> parse_colo(std::string_view value) {
    // "8a1b-LHR" and " LHR " both give "LHR"; anything but exactly three capital ASCII letters
    // after the last dash is none.
    value = trim(value);
    if (const auto dash = value.rfind('-'); dash != std::string_view::npos) value = value.substr(dash + 1);
    if (value.size() != 3) return std::nullopt;
    for (char c : value)
        if (c < 'A' || c > 'Z') return std::nullopt;
    return std::string(value);
}

std::string url_host_part(std::string_view url) {
    if (const auto scheme = url.find("://"); scheme != std::string_view::npos) url = url.substr(scheme + 3);
    url = url.substr(0, url.find('/'));
    return std::string(url.substr(0, url.find(':')));
}

std::string probe_error_text(std::string_view text) {
    if (text.starts_with("http") && text.size() > 4) {
        if (const auto sep = text.find(": ", 4); sep != std::string_view::npos) text = text.substr(sep + 2);
    }
    return first_chars(text, 80);
}

// ---- result cache ------------------------------------------------------------------------

PreferIpCache::PreferIpCache(Clock clock) : clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

std::optional<PreferIpReport> PreferIpCache::get(std::string_view host, std::chrono::seconds ttl) const {
    const auto now = clock_();
    std::lock_guard lock(mu_);
    // One entry only: a report for another host, or one whose age has reached ttl exactly, reads
    // as none; a hit returns a copy.
    if (!entry_ || entry_->host != host || now - entry_->stored_at >= ttl) return std::nullopt;
    return entry_->report;
}

void PreferIpCache::store(const PreferIpReport& report) {
    const auto now = clock_();
    std::lock_guard lock(mu_);
    // Storing replaces the single entry whatever its host, so switching hosts evicts the other
    // host's report.
    entry_ = Entry{report.host, now, report};
}

namespace {
PreferIpCache& process_cache() {
    static PreferIpCache cache;
    return cache;
}
} // namespace

std::optional<PreferIpReport> cached_preferred_ips(std::string_view host, std::chrono::seconds ttl) {
    return process_cache().get(host, ttl);
}

void store_preferred_ips(const PreferIpReport& report) { process_cache().store(report); }

} // namespace bm

// Preferred-address selection: the pure parts (addresses, settings, candidate
// generator, choice, texts, report form, result cache).

#include <gtest/gtest.h>

#include "files/preferred_addresses.hpp"

namespace bm {
namespace {

std::vector<std::string> dotted(const std::vector<PreferIpCandidate>& cands) {
    std::vector<std::string> out;
    for (const auto& c : cands)
        out.push_back(c.group + " " + format_ipv4(c.ip));
    return out;
}

// The table accepts only four decimal fields of 0 to 255 with nothing around them. A leading zero
// ("01"), a sign, a trailing space, an empty field, a fifth field, a value such as 1234, letters
// or the empty string all give nullopt.
TEST(PreferredAddressesIpv4, ParsesOnlyStrictDottedDecimal) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> want;
    } cases[] = {
        {"104.16.0.1", ipv4(104, 16, 0, 1)},
        {"0.0.0.0", 0},
        {"255.255.255.255", 0xffffffffu},
        {"256.1.1.1", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"01.2.3.4", std::nullopt},
        {"1.2.3.4 ", std::nullopt},
        {"+1.2.3.4", std::nullopt},
        {"1..3.4", std::nullopt},
        {"1234.1.1.1", std::nullopt},
        {"", std::nullopt},
        {"a.b.c.d", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_ipv4(c.text), c.want) << c.text;
    // Formatting is checked in the other direction: the four bytes come back in the order they
    // were given to ipv4.
    EXPECT_EQ(format_ipv4(ipv4(172, 64, 3, 255)), "172.64.3.255");
}

TEST(PreferredAddressesEdgeRanges, MembershipFollowsThePrefix) {
    struct Case {
        const char* ip;
        bool in;
    } cases[] = {
        {"173.245.48.0", true}, {"173.245.63.255", true}, {"173.245.64.0", false}, {"131.0.75.255", true},
        {"131.0.76.0", false},  {"104.23.255.1", true},   {"104.28.0.1", false},   {"162.159.200.1", true},
        {"162.160.0.1", false}, {"127.0.0.1", false},     {"198.41.255.9", true},  {"198.41.127.9", false},
    };
    // The dereference relies on every listed text parsing.
    for (const auto& c : cases)
        EXPECT_EQ(in_edge_ranges(*parse_ipv4(c.ip)), c.in) << c.ip;
}

// probe_file_index returns a position in the size list. It picks the smallest file of at least 64
// MiB if there is one, else the largest of at least 1 MiB, else nullopt. Ties go to the first
// large file and to the last medium file, so {3, 3, 2} MiB gives 1.
TEST(PreferredAddressesProbeFile, ChoosesTheSmallestLargeFileElseTheLargestMediumOne) {
    constexpr std::uint64_t MiB = 1'048'576;
    struct Case {
        const char* what;
        std::vector<std::uint64_t> sizes;
        std::optional<std::size_t> want;
    } cases[] = {
        {"nothing of 1 MiB", {900 * 1024, 10}, std::nullopt},
        {"no files", {}, std::nullopt},
        {"70, 80 and 3 MiB", {80 * MiB, 70 * MiB, 3 * MiB}, 1},
        {"2 and 3 MiB", {2 * MiB, 3 * MiB}, 1},
        {"two of 70 MiB: the first", {70 * MiB, 3 * MiB, 70 * MiB}, 0},
        {"two of 3 MiB: the last", {3 * MiB, 3 * MiB, 2 * MiB}, 1},
        {"exactly 64 MiB counts as large", {100 * MiB, 64 * MiB}, 1},
        {"exactly 1 MiB counts", {MiB, MiB - 1}, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(probe_file_index(c.sizes), c.want) << c.what;
}

// One optional input drives both values. The table reads as a budget clamped to 1000..10000 ms and
// a lifetime clamped to 1..24 hours, with no input giving 5000 ms and 6 hours. So 12 gives 1000 ms
// but 12 hours, and 3000 gives 3000 ms but 24 hours.
TEST(PreferredAddressesSettings, BudgetAndLifetimeAreClamped) {
    using std::chrono::hours;
    using std::chrono::milliseconds;
    struct Case {
        std::optional<std::uint64_t> in;
        milliseconds budget;
        std::chrono::seconds ttl;
    } cases[] = {
        {std::nullopt, milliseconds(5000), hours(6)}, {0, milliseconds(1000), hours(1)},
        {200, milliseconds(1000), hours(24)},         {50000, milliseconds(10000), hours(24)},
        {3000, milliseconds(3000), hours(24)},        {12, milliseconds(1000), hours(12)},
        {100, milliseconds(1000), hours(24)},
    };
    for (const auto& c : cases) {
        // value_or(999) only labels the nullopt case in the failure output.
        EXPECT_EQ(probe_budget(c.in), c.budget) << c.in.value_or(999);
        EXPECT_EQ(result_ttl(c.in), c.ttl) << c.in.value_or(999);
    }
}

// With no groups every candidate is "builtin", and the four addresses depend on the seed alone.
// These lists therefore pin the generator's sequence: any change to its arithmetic changes them.
TEST(PreferredAddressesCandidates, GeneratorDrawsFixedAddressesFromFixedSeeds) {
    struct Case {
        std::uint64_t seed;
        std::vector<std::string> want;
    } cases[] = {
        // The seed's lowest bit is forced on, so 0 and 1 draw alike.
        {0, {"104.17.20.65", "104.21.128.37", "104.19.24.1", "104.17.89.13"}},
        {1, {"104.17.20.65", "104.21.128.37", "104.19.24.1", "104.17.89.13"}},
        {7, {"172.65.109.196", "172.69.208.227", "104.24.234.69", "104.20.199.164"}},
        {42, {"172.67.22.254", "172.66.117.77", "172.67.0.34", "104.26.248.63"}},
        {0xdeadbeefcafebabeULL, {"104.26.70.154", "172.66.103.190", "104.23.193.104", "104.25.13.227"}},
        {1700000000123456789ULL, {"172.69.82.72", "162.158.138.217", "162.159.100.119", "172.66.64.177"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> want;
        for (const auto& ip : c.want)
            want.push_back("builtin " + ip);
        EXPECT_EQ(dotted(candidates_from_groups(nullptr, c.seed)), want) << c.seed;
    }
}

// Sweeps 429 seeds (1, 8, 15, ... up to 2997), each multiplied by a fixed 64-bit constant, and
// requires exactly four candidates for each one.
TEST(PreferredAddressesCandidates, GeneratedAddressesStayInTheWideRowsAndAvoidNetworkAndBroadcast) {
    for (std::uint64_t seed = 1; seed < 3000; seed += 7) {
        const auto cands = candidates_from_groups(nullptr, seed * 0x9E3779B97F4A7C15ULL);
        ASSERT_EQ(cands.size(), 4u) << seed;
        for (const auto& c : cands) {
            // Only entries 10 through 13 of EDGE_RANGES count here: from begin()+10 up to, but not
            // including, begin()+14. These are the wide rows the generator may draw from.
            const bool wide = std::any_of(EDGE_RANGES.begin() + 10, EDGE_RANGES.begin() + 14, [&](const EdgeRange& r) {
                // The mask keeps the top prefix bits; a prefix of 13 gives 0xfff80000. An address
                // belongs to the row when masking it yields the row's base.
                const std::uint32_t net = ~(0xffffffffu >> r.prefix);
                return (c.ip & net) == r.base;
            });
            EXPECT_TRUE(wide) << format_ipv4(c.ip);
            // The low byte is the last dotted field. The test treats 0 and 255 there as network
            // and broadcast addresses, and they must never be drawn.
            EXPECT_NE(c.ip & 0xff, 0u);
            EXPECT_NE(c.ip & 0xff, 255u);
        }
    }
}

// Groups are visited in byte order of their names. Each adds at most four addresses that parse
// after trimming, lie in the edge ranges and are not listed yet. The generator then adds four
// draws of its own, also skipping any address already listed.
TEST(PreferredAddressesCandidates, GroupsContributeUpToFourUsableAddressesEach) {
    const AddressGroups groups{
        // Visited after "alpha" although listed later: byte order of the names.
        {"beta",
         {"104.16.0.1", " 104.16.0.2 ", "10.0.0.1", "not an ip", "104.16.0.3", "104.16.0.4", "104.16.0.5",
          "104.16.0.6"}},
        {"alpha", {"104.16.0.3", "172.64.0.9"}},
        {"Zeta", {"104.17.20.65"}}, // upper case sorts first; also the generator's first draw for seed 1
        {"empty", {}},
    };
    // Seed 1 draws like seed 0, so the builtin addresses here follow the sequence pinned for seed
    // 1 in the generator test above.
    const auto got = dotted(candidates_from_groups(&groups, 1));
    const std::vector<std::string> want{
        "Zeta 104.17.20.65",
        "alpha 104.16.0.3",
        "alpha 172.64.0.9",
        "beta 104.16.0.1",
        "beta 104.16.0.2",
        // 10.0.0.1 is out of range, "not an ip" unreadable, 104.16.0.3 already listed:
        // none of them counts toward the four.
        "beta 104.16.0.4",
        "beta 104.16.0.5",
        // The generator skips its first draw, which a group already listed.
        "builtin 104.21.128.37",
        "builtin 104.19.24.1",
        "builtin 104.17.89.13",
        "builtin 172.68.37.46",
    };
    EXPECT_EQ(got, want);
}

// Builds a probe in group "g" with a fixed 1000 ms total time. Only the address, speed, location
// and error vary between probes.
PreferIpProbe probe(std::optional<std::string> ip, std::optional<std::uint64_t> bps, std::optional<std::string> colo,
                    std::optional<std::string> err = std::nullopt) {
    PreferIpProbe p;
    p.ip = std::move(ip);
    p.group = "g";
    p.bps = bps;
    p.colo = std::move(colo);
    p.err = std::move(err);
    p.total_ms = 1000;
    return p;
}

// A probe qualifies only with an address, a speed, a location and no error. Qualifying probes are
// sorted from fastest, with equal speeds kept in list order, then cut to the limit. A limit of 3
// gives 700 (.3), 700 (.5) and 500 (.1); a limit of 10 also admits 100 (.7).
TEST(PreferredAddressesBestBySpeed, KeepsCompleteProbesFastestFirstStableOnTies) {
    const std::vector<PreferIpProbe> measured{
        probe("1.0.0.1", 500, "HKG"),
        probe("1.0.0.2", 900, std::nullopt), // no location: not chosen
        probe("1.0.0.3", 700, "NRT"),
        probe("1.0.0.4", std::nullopt, "LAX", "x"), // failed
        probe("1.0.0.5", 700, "SJC"),               // ties keep connect order
        probe(std::nullopt, 9000, "SIN"),           // no address
        probe("1.0.0.6", 800, "FRA", "late error"), // an error disqualifies even with speed
        probe("1.0.0.7", 100, "AMS"),
    };
    EXPECT_EQ(best_by_speed(measured, 3), (std::vector<std::string>{"1.0.0.3", "1.0.0.5", "1.0.0.1"}));
    EXPECT_EQ(best_by_speed(measured, 10), (std::vector<std::string>{"1.0.0.3", "1.0.0.5", "1.0.0.1", "1.0.0.7"}));
    EXPECT_TRUE(best_by_speed({}, 3).empty());
}

// parse_colo trims spaces and the carriage return, then takes what follows the dash, or the whole
// text when there is none. It accepts only three capital letters: lower case, four letters, digits
// or nothing after the dash give nullopt.
TEST(PreferredAddressesTexts, ColoHostAndErrorText) {
    struct Colo {
        const char* in;
        std::optional<std::string> want;
    } colos[] = {
        {"8a1b2c3d4e5f6789-HKG", "HKG"}, {" 8a1b-NRT \r", "NRT"}, {"LAX", "LAX"},     {"8a1b-hkg", std::nullopt},
        {"8a1b-HKGX", std::nullopt},     {"8a1b-", std::nullopt}, {"", std::nullopt}, {"a-B1C", std::nullopt},
    };
    for (const auto& c : colos)
        EXPECT_EQ(parse_colo(c.in), c.want) << c.in;

    // url_host_part keeps only the host, dropping any scheme, port and path, whether or not a
    // scheme is present.
    struct Host {
        const char* in;
        const char* want;
    } hosts[] = {
        {"https://dl.example.cn/game/", "dl.example.cn"},
        {"https://dl.example.cn:8443/game", "dl.example.cn"},
        {"dl.example.cn/x", "dl.example.cn"},
        {"http://127.0.0.1:8080", "127.0.0.1"},
    };
    for (const auto& h : hosts)
        EXPECT_EQ(url_host_part(h.in), h.want) << h.in;

    // probe_error_text drops a leading URL or scheme word up to its ": " separator, so "http: x"
    // gives "x". A URL later in the text stays in place, and the text is capped at 80, as 100
    // letters becoming 80 shows.
    struct Err {
        std::string in;
        std::string want;
    } errs[] = {
        {"https://dl.example.cn/game/a.pak: status code 403", "status code 403"},
        {"http: x", "x"},
        {"https without separator", "https without separator"},
        {"fetch http://h/x: failed", "fetch http://h/x: failed"}, // only a leading URL is dropped
        {"connection refused", "connection refused"},
        {std::string(100, 'e'), std::string(80, 'e')},
        // Cut by characters, never inside one.
        {std::string(79, 'e') + "\xE4\xB8\xAD\xE6\x96\x87", std::string(79, 'e') + "\xE4\xB8\xAD"},
    };
    for (const auto& e : errs)
        EXPECT_EQ(probe_error_text(e.in), e.want) << e.in;
}

// Covers both kinds of probe. The baseline has no address and no connect time, and the second
// measured probe failed with an error and has no speed or location. Serialisation and the summary
// therefore meet absent fields.
PreferIpReport sample_report() {
    PreferIpReport r;
    r.host = "dl.example.cn";
    r.enabled = true;
    r.prefer_updated_at = 1731600000;
    r.candidates = 8;
    PreferIpProbe base;
    base.group = "dns";
    base.total_ms = 2504;
    base.bps = 1234567;
    base.colo = "HKG";
    r.baseline = base;
    PreferIpProbe a;
    a.ip = "104.16.0.1";
    a.group = "hk";
    a.connect_ms = 12;
    a.total_ms = 2500;
    a.bps = 9876543;
    a.colo = "NRT";
    PreferIpProbe b;
    b.ip = "172.64.0.9";
    b.group = "builtin";
    b.connect_ms = 40;
    b.total_ms = 1;
    b.err = "status 204";
    r.measured = {a, b};
    r.best = {"104.16.0.1"};
    r.elapsed_ms = 4021;
    return r;
}

// The writer emits every member in a fixed order and writes absent optionals as JSON null instead
// of leaving them out.
TEST(PreferredAddressesReportForm, WritesEveryMemberInOrderWithNulls) {
    const auto v = sample_report().serialize();
    ASSERT_TRUE(v);
    EXPECT_EQ(
        v->dump(),
        R"({"host":"dl.example.cn","enabled":true,"prefer_updated_at":1731600000,"candidates":8,)"
        R"("baseline":{"ip":null,"group":"dns","connect_ms":null,"total_ms":2504,"bps":1234567,"colo":"HKG","err":null},)"
        R"("measured":[{"ip":"104.16.0.1","group":"hk","connect_ms":12,"total_ms":2500,"bps":9876543,"colo":"NRT","err":null},)"
        R"({"ip":"172.64.0.9","group":"builtin","connect_ms":40,"total_ms":1,"bps":null,"colo":null,"err":"status 204"}],)"
        R"("best":["104.16.0.1"],"elapsed_ms":4021})");

    // A default report still lists every member, with a null time stamp and baseline and with
    // empty arrays.
    PreferIpReport empty;
    EXPECT_EQ(
        report_json_or_null(empty).dump(),
        R"({"host":"","enabled":false,"prefer_updated_at":null,"candidates":0,"baseline":null,"measured":[],"best":[],"elapsed_ms":0})");
}

// A byte that cannot be part of UTF-8 makes serialize return an empty result instead of a
// document. report_json_or_null turns that into a JSON null.
TEST(PreferredAddressesReportForm, TextThatIsNotUtf8FailsTheWriterAndBecomesNull) {
    auto r = sample_report();
    r.measured[1].err = "bad \xff byte";
    EXPECT_FALSE(r.serialize());
    EXPECT_TRUE(report_json_or_null(r).is_null());
}

// Speed prints as bytes per second divided by a million, with two decimals: 1234567 gives 1.23MB/s
// and 9876543 gives 9.88MB/s. A probe without an address shows its group in both places, as in
// "dns[dns]". A missing time prints "-ms", and missing speed or location leave empty fields, hence
// the doubled and trailing spaces.
TEST(PreferredAddressesReportForm, SummaryLine) {
    EXPECT_EQ(summarize_preferred_ips(sample_report()),
              "cfpick host=dl.example.cn enabled=true cands=8 4021ms baseline: dns[dns] 2504ms 1.23MB/s HKG | "
              "measured: 104.16.0.1[hk] 2500ms 9.88MB/s NRT; 172.64.0.9[builtin] 1ms status 204  | best: [104.16.0.1]");
    PreferIpReport none;
    none.host = "h";
    EXPECT_EQ(summarize_preferred_ips(none),
              "cfpick host=h enabled=false cands=0 0ms baseline: - | measured:  | best: []");
    PreferIpProbe bare;
    bare.group = "dns";
    EXPECT_EQ(format_probe_result(bare), "dns[dns] -ms  ");
}

// An entry answers only for its exact host, and only while less than the ttl given at lookup has
// passed since it was stored. Storing a report for another host drops the earlier entry.
TEST(PreferredAddressesCache, EntryLivesForItsTtlForItsHostOnly) {
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);
    // The cache reads time only through this lambda, which captures now by reference. Advancing
    // now therefore moves the cache's clock.
    PreferIpCache cache([&] { return now; });
    const auto ttl = std::chrono::hours(6);
    EXPECT_FALSE(cache.get("dl.example.cn", ttl));

    auto r = sample_report();
    cache.store(r);
    // One second short of the ttl the entry is still returned, while a shorter ttl passed at
    // lookup makes the same entry stale.
    now += ttl - std::chrono::seconds(1);
    ASSERT_TRUE(cache.get("dl.example.cn", ttl));
    EXPECT_EQ(cache.get("dl.example.cn", ttl)->best, r.best);
    EXPECT_FALSE(cache.get("DL.example.cn", ttl)) << "hosts compare byte for byte";
    EXPECT_FALSE(cache.get("dl.example.cn", std::chrono::hours(1))) << "the ttl at lookup time decides";

    now += std::chrono::seconds(1);
    EXPECT_FALSE(cache.get("dl.example.cn", ttl)) << "expired at exactly the ttl";

    // A newer measurement replaces the entry, also one for another host.
    cache.store(r);
    r.host = "other.example.cn";
    cache.store(r);
    EXPECT_FALSE(cache.get("dl.example.cn", ttl));
    EXPECT_TRUE(cache.get("other.example.cn", ttl));
}

} // namespace
} // namespace bm

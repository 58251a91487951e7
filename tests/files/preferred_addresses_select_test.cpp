// The preferred-address selection around the probes: when it applies, its
// settings, the switch, the cache and what it hands on. The probe stage is
// replaced, so nothing here opens a connection.

#include <gtest/gtest.h>

#include <cstdlib>

#include "files/preferred_addresses.hpp"

namespace bm {
namespace {

using namespace std::chrono_literals;
constexpr std::uint64_t MiB = 1'048'576;

// An https source on the download host, the only shape for which selection applies.
const std::string kSource = fmt::format("https://{}/game/", kDownloadHost);

Manifest manifest_with(std::vector<FileEntry> files, std::optional<PreferIps> pi = std::nullopt) {
    Manifest m;
    m.files = std::move(files);
    m.prefer_ips = std::move(pi);
    return m;
}

// The settings test expects the 70 MiB file to become the probe file, with the space in its name
// written as %20 in the probe URL.
Manifest big_manifest(std::optional<PreferIps> pi = std::nullopt) {
    return manifest_with({{"MarrowgateGame/Content/Paks/a b.pak", 70 * MiB, ""}, {"small.bin", 3 * MiB, ""}},
                         std::move(pi));
}

PreferIps enabled_ips() {
    PreferIps pi;
    pi.enabled = true;
    pi.groups = {{"hk", {"104.16.1.1", "104.16.1.2"}}};
    pi.updated_at = 1731600000;
    return pi;
}

// A probe stage that records its calls and answers a fixed report.
struct FakeProbe {
    int calls = 0;
    std::vector<PreferIpCandidate> last_candidates;
    PreferIpConfig last_config;
    std::vector<std::string> best{"104.16.1.2", "10.0.0.1", "nonsense", "172.64.0.9"};

    ProbeStage stage() {
        // The stage captures this, so the FakeProbe must outlive it; Harness keeps both as
        // members.
        return [this](const PreferIpConfig& cfg, const std::vector<PreferIpCandidate>& cands) {
            ++calls;
            last_config = cfg;
            last_candidates = cands;
            PreferIpReport r;
            r.host = cfg.host;
            r.enabled = cfg.enabled;
            r.prefer_updated_at = cfg.updated_at;
            r.candidates = cands.size();
            r.best = best;
            r.elapsed_ms = 1234;
            return r;
        };
    }
};

struct Harness {
    FakeProbe probe;
    // The cache reads time through now, so tests move it by hand to reach or pass the ttl.
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1000h;
    PreferIpCache cache{[this] { return now; }};
    std::vector<std::string> logs;
    std::vector<PreferIpReport> uploaded;
    SelectionStages stages;

    Harness() {
        stages.probe = probe.stage();
        stages.cache = &cache;
        // A fixed reading of 42 seeds the drawn candidates, so the list is repeatable.
        stages.unix_nanos = [] { return std::uint64_t{42}; };
    }
    // Sources default to kSource alone. The two callbacks collect log lines and uploaded reports.
    std::optional<PreferIpPick> pick(const Manifest& m, std::vector<std::string> sources = {kSource}) {
        return pick_preferred_ips(
            sources, m, [this](const std::string& s) { logs.push_back(s); },
            [this](const PreferIpReport& r) { uploaded.push_back(r); }, stages);
    }
};

// A port is allowed, the scheme must be lowercase https, only the first source is looked at, and a
// host that only starts with the download host or carries it as user information is rejected.
TEST(PreferredAddressesSelect, AppliesOnlyToHttpsSourcesOnTheDownloadHost) {
    const std::string host(kDownloadHost);
    struct Case {
        std::vector<std::string> sources;
        bool applies;
    } cases[] = {
        {{kSource}, true},
        {{"https://" + host + ":8443/game"}, true}, // a port does not matter
        {{"https://" + host}, true},
        {{"http://" + host + "/game"}, false},
        {{"HTTPS://" + host + "/game"}, false},
        {{"https://mirror.example.cn/game", kSource}, false}, // only the first source counts
        {{"https://" + host + ".evil.example/game"}, false},
        {{"https://" + host + ":8443@evil.example/game"}, false}, // the download host as user information
        {{}, false},
    };
    for (const auto& c : cases) {
        Harness h;
        const auto pick = h.pick(big_manifest(), c.sources);
        EXPECT_EQ(pick.has_value(), c.applies) << (c.sources.empty() ? "none" : c.sources[0]);
        EXPECT_EQ(h.probe.calls, c.applies ? 1 : 0);
        if (!c.applies) {
            EXPECT_TRUE(h.logs.empty()) << "no selection, no log line";
        }
    }
}

TEST(PreferredAddressesSelect, NoFileLargeEnoughMeansNoSelection) {
    Harness h;
    // The only file, 900 KiB, is too small to serve as probe file, so nothing is probed, logged or
    // uploaded.
    EXPECT_FALSE(h.pick(manifest_with({{"a", 900 * 1024, ""}}, enabled_ips())));
    EXPECT_EQ(h.probe.calls, 0);
    EXPECT_TRUE(h.logs.empty());
    EXPECT_TRUE(h.uploaded.empty());
}

TEST(PreferredAddressesSelect, SettingsComeFromTheProbeFileAndPreferIps) {
    PreferIps pi = enabled_ips();
    pi.probe_ms = 200;
    pi.ttl_h = 100;
    // probe_ms 200 is raised to 1000 ms and ttl_h 100 is cut to 24 h.
    const auto cfg = prefer_ips_config(kSource, big_manifest(pi));
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->host, kDownloadHost);
    EXPECT_EQ(cfg->probe_url, fmt::format("https://{}/game/MarrowgateGame/Content/Paks/a%20b.pak", kDownloadHost));
    EXPECT_EQ(cfg->probe_size, 70 * MiB);
    EXPECT_EQ(cfg->probe, 1000ms);
    EXPECT_EQ(cfg->ttl, 24h);
    EXPECT_TRUE(cfg->enabled);
    EXPECT_EQ(cfg->updated_at, 1731600000u);

    // Extra slashes at the end of the source do not double the slash in the probe URL. Without
    // prefer_ips, the defaults are 5000 ms and 6 h.
    const auto plain = prefer_ips_config(kSource + "//", big_manifest());
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->probe_url, fmt::format("https://{}/game/MarrowgateGame/Content/Paks/a%20b.pak", kDownloadHost));
    EXPECT_EQ(plain->probe, 5000ms);
    EXPECT_EQ(plain->ttl, 6h);
    EXPECT_FALSE(plain->enabled) << "no prefer_ips: measured, never used";
    EXPECT_FALSE(plain->updated_at);
}

TEST(PreferredAddressesSelect, SwitchOffOnlyWithExactlyOne) {
    struct Case {
        const char* value; // nullptr: unset
        bool disabled;
    } cases[] = {{"1", true}, {"true", false}, {"0", false}, {"11", false}, {"", false}, {nullptr, false}};
    // Only the exact value 1 disables selection. The variable is set per case and cleared after
    // the loop so that later tests run with it unset.
    for (const auto& c : cases) {
        if (c.value)
            ::setenv("QUILLANE_NO_PREFER_IP", c.value, 1);
        else
            ::unsetenv("QUILLANE_NO_PREFER_IP");
        Harness h;
        const auto pick = h.pick(big_manifest(enabled_ips()));
        const std::string label = c.value ? c.value : "(unset)";
        EXPECT_EQ(pick.has_value(), !c.disabled) << label;
        EXPECT_EQ(h.probe.calls, c.disabled ? 0 : 1) << label;
        if (c.disabled) {
            EXPECT_EQ(h.logs, std::vector<std::string>{"cfpick: disabled by QUILLANE_NO_PREFER_IP"});
        }
    }
    ::unsetenv("QUILLANE_NO_PREFER_IP");
}

TEST(PreferredAddressesSelect, FreshMeasurementIsLoggedCachedUploadedAndHandedOn) {
    Harness h;
    const auto pick = h.pick(big_manifest(enabled_ips()));
    ASSERT_TRUE(pick);
    // Group candidates first, then four drawn from the seed (the clock's nanoseconds).
    const auto groups = enabled_ips().groups;
    // Two group addresses plus four drawn from seed 42 make six candidates.
    EXPECT_EQ(h.probe.last_candidates, candidates_from_groups(&groups, 42));
    EXPECT_EQ(h.probe.last_candidates.size(), 6u);

    ASSERT_EQ(h.logs.size(), 1u);
    EXPECT_EQ(h.logs[0], summarize_preferred_ips(pick->report));
    ASSERT_EQ(h.uploaded.size(), 1u);
    EXPECT_EQ(h.uploaded[0].elapsed_ms, 1234u);

    // Only chosen addresses inside the edge ranges reach the download engine.
    ASSERT_TRUE(pick->ips);
    EXPECT_EQ(pick->ips->host, kDownloadHost);
    EXPECT_EQ(pick->ips->ips, (std::vector<std::string>{"104.16.1.2", "172.64.0.9"}));
    // The counter starts at 0.
    EXPECT_EQ(pick->ips->next->load(), 0u);
}

// A zero clock reading makes the seed fall back to 7, and with no prefer_ips no groups are passed.
TEST(PreferredAddressesSelect, ClockBefore1970SeedsWithSeven) {
    Harness h;
    h.stages.unix_nanos = [] { return std::uint64_t{0}; };
    ASSERT_TRUE(h.pick(big_manifest()));
    EXPECT_EQ(h.probe.last_candidates, candidates_from_groups(nullptr, 7));
}

TEST(PreferredAddressesSelect, ReuseWithinTheTtlProbesOnceAndTakesTheCurrentEnabled) {
    Harness h;
    PreferIps pi = enabled_ips();
    pi.ttl_h = 2;
    ASSERT_TRUE(h.pick(big_manifest(pi)));

    // One second short of the 2 h ttl, the cached report is reused. Its enabled flag comes from
    // the current manifest, so turning it off drops ips.
    h.now += 2h - 1s;
    pi.enabled = false;
    const auto reused = h.pick(big_manifest(pi));
    ASSERT_TRUE(reused);
    EXPECT_EQ(h.probe.calls, 1);
    EXPECT_EQ(h.logs.size(), 1u) << "a reused report is not logged again";
    EXPECT_EQ(h.uploaded.size(), 1u) << "nor uploaded again";
    EXPECT_FALSE(reused->report.enabled);
    EXPECT_FALSE(reused->ips) << "a report made under another manifest follows the current one";
    EXPECT_EQ(reused->report.best, h.probe.best);

    // At exactly 2 h the report counts as expired and the probe runs again.
    h.now += 1s;
    ASSERT_TRUE(h.pick(big_manifest(pi)));
    EXPECT_EQ(h.probe.calls, 2) << "expired after the ttl";
    EXPECT_EQ(h.uploaded.size(), 2u);
}

TEST(PreferredAddressesSelect, DisabledResultIsReportedButNotUsed) {
    Harness h;
    PreferIps pi = enabled_ips();
    pi.enabled = false;
    const auto pick = h.pick(big_manifest(pi));
    ASSERT_TRUE(pick);
    EXPECT_FALSE(pick->report.enabled);
    EXPECT_FALSE(pick->ips);
    EXPECT_EQ(h.uploaded.size(), 1u);
    EXPECT_EQ(h.logs.size(), 1u);
}

// Neither a private address nor a malformed one is usable, so a pick exists without ips.
// preferred_ips_of also gives nothing for an enabled report with an empty best list.
TEST(PreferredAddressesSelect, NoUsableAddressGivesNoPreferredIps) {
    Harness h;
    h.probe.best = {"10.0.0.1", "1.2.3.4.5"};
    const auto pick = h.pick(big_manifest(enabled_ips()));
    ASSERT_TRUE(pick);
    EXPECT_FALSE(pick->ips);
    h.probe.best.clear();
    PreferIpReport empty;
    empty.enabled = true;
    EXPECT_FALSE(preferred_ips_of(empty));
}

} // namespace
} // namespace bm

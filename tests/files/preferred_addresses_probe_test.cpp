// Download-address probes against loopback servers that answer as a CDN edge
// would: ranged bytes and a "cf-ray" header naming the edge location. The
// made-up host "dl.test" reaches them only through the resolver hook or a
// pinned address.

#include <gtest/gtest.h>

#include <thread>

#include "files/preferred_addresses.hpp"
#include "support/http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_cert.hpp"

namespace bm {
namespace {

using namespace std::chrono_literals;
using test::Fault;
using test::HttpServer;
using test::RawServer;

// The pinned address for most measurements: connections go here while the URL keeps the host
// dl.test.
const std::uint32_t kLoopback = ipv4(127, 0, 0, 1);

// Cycles the 26 lowercase letters so that any byte offset has a known value; for example, n = 28
// gives the alphabet followed by "ab".
std::string content_of(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + i % 26);
    return s;
}

// An edge: answers ranges of `content` (cpp-httplib slices them from the
// provider) with a cf-ray header, at most `bps` bytes per second per
// connection when not 0.
HttpServer::Handler edge(std::shared_ptr<const std::string> content, std::string ray, std::size_t bps = 0) {
    // An empty ray sends no cf-ray header, which leaves the measurement without a location.
    return [content, ray, bps](const httplib::Request&, httplib::Response& res) {
        if (!ray.empty()) res.set_header("cf-ray", ray);
        res.set_content_provider(content->size(), "application/octet-stream",
                                 [content, bps](std::size_t off, std::size_t len, httplib::DataSink& sink) {
                                     // Pieces are at most 64 KiB. With a limit, each piece is also
                                     // cut to a twentieth of bps (at least 1 byte) and preceded by
                                     // a sleep of piece*1000/bps ms, so bps 4000 gives 200-byte
                                     // pieces every 50 ms, about 4000 bytes per second.
                                     std::size_t piece = std::min<std::size_t>(len, 65536);
                                     if (bps > 0) {
                                         piece = std::min(piece, std::max<std::size_t>(1, bps / 20));
                                         std::this_thread::sleep_for(std::chrono::milliseconds(piece * 1000 / bps));
                                     }
                                     return sink.write(content->data() + off, piece);
                                 });
    };
}

platform::HttpResolver resolve_to_loopback() {
    return [](std::string_view, std::uint16_t) -> Result<std::vector<std::string>> {
        return std::vector<std::string>{"127.0.0.1"};
    };
}

TEST(PreferredAddressesMeasure, PinnedRangesGiveSpeedAndLocation) {
    HttpServer srv;
    // 4,000,003 bytes split over four connections gives quarters of 1,000,000 bytes, so the last
    // three bytes fall outside every requested range.
    auto content = std::make_shared<const std::string>(content_of(4'000'003));
    srv.route("GET", "/game/a.pak", edge(content, "8a1b2c3d4e5f-HKG"));

    // The arguments are the URL with host dl.test on the server's port, the file size, the pinned
    // address, the group label, the connection count and the measuring window.
    const auto p = measure_speed(srv.url_as("dl.test", "/game/a.pak"), content->size(), kLoopback, "hk", 4, 1000ms);
    EXPECT_EQ(p.ip, "127.0.0.1");
    EXPECT_EQ(p.group, "hk");
    ASSERT_TRUE(p.bps) << p.err.value_or("");
    EXPECT_GT(*p.bps, 0u);
    // The location is the text after the dash in cf-ray.
    EXPECT_EQ(p.colo, "HKG");
    EXPECT_FALSE(p.err);
    // A direct measurement has no connect phase, so it reports no connect time, while total_ms is
    // at least 1.
    EXPECT_FALSE(p.connect_ms);
    EXPECT_GE(p.total_ms.value_or(0), 1u);

    // Four connections, one quarter each; the bytes after 4 x chunk are never asked for.
    std::vector<std::string> ranges;
    for (const auto& r : srv.requests()) {
        ranges.push_back(r.header("Range").value_or("-"));
        // The Host header keeps the URL's name and port even though the socket went to 127.0.0.1.
        EXPECT_EQ(r.header("Host"), fmt::format("dl.test:{}", srv.port()));
        EXPECT_FALSE(r.has_header("User-Agent"));
        EXPECT_FALSE(r.has_header("x-launcher-version"));
    }
    // Connections finish in any order, so the ranges are sorted before they are compared.
    std::sort(ranges.begin(), ranges.end());
    EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-999999", "bytes=1000000-1999999", "bytes=2000000-2999999",
                                                "bytes=3000000-3999999"}));
}

// Every proxy variable points at a server that would answer 502. The measurement must still
// succeed and the proxy must receive no bytes.
TEST(PreferredAddressesMeasure, PinnedMeasurementNeverGoesThroughAProxy) {
    HttpServer srv;
    auto content = std::make_shared<const std::string>(content_of(1'000'000));
    srv.route("GET", "/f", edge(content, "8a1b2c3d4e5f-HKG"));
    RawServer proxy("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    const std::string proxy_url = proxy.url("");
    test::ScopedEnv http_proxy("http_proxy", proxy_url.c_str());
    test::ScopedEnv all_proxy("ALL_PROXY", proxy_url.c_str());
    // NO_PROXY is cleared so that no exemption for the host could explain why the proxy went
    // unused.
    test::ScopedEnv no_proxy("NO_PROXY", nullptr);
    const auto p = measure_speed(srv.url_as("dl.test", "/f"), content->size(), kLoopback, "g", 2, 500ms);
    EXPECT_TRUE(p.bps) << p.err.value_or("");
    EXPECT_TRUE(proxy.received().empty());
    EXPECT_GT(srv.request_count(), 0u);
}

// Each reply arrives but delivers no body worth counting. The error names the status and the
// location stays empty; 204 is worded differently from the error codes.
TEST(PreferredAddressesMeasure, RepliesThatDeliverNothingCarryTheirReason) {
    const std::string content = content_of(1 << 20);
    struct Case {
        const char* what;
        Fault fault;
        std::string err;
    } cases[] = {
        {"403", {.status = 403, .status_body = "denied"}, "status code 403"},
        {"204", {.status = 204}, "status 204"},
        {"416", {.status = 416}, "status code 416"},
    };
    for (const auto& c : cases) {
        HttpServer srv;
        srv.file("/f", content, {c.fault});
        const auto p = measure_speed(srv.url_as("dl.test", "/f"), content.size(), kLoopback, "g", 4, 500ms);
        EXPECT_FALSE(p.bps) << c.what;
        EXPECT_EQ(p.err, c.err) << c.what;
        EXPECT_FALSE(p.colo) << c.what;
    }
}

// Nothing listens on closed_port. The error must be the client's own text rather than the generic
// "no data", and no longer than 320 characters.
TEST(PreferredAddressesMeasure, RefusedConnectionGivesTheClientText) {
    const auto p =
        measure_speed(fmt::format("http://dl.test:{}/f", test::closed_port()), 1 << 20, kLoopback, "g", 4, 500ms);
    EXPECT_FALSE(p.bps);
    ASSERT_TRUE(p.err);
    EXPECT_FALSE(p.err->empty());
    EXPECT_NE(*p.err, "no data");
    EXPECT_LE(p.err->size(), 80u * 4);
}

TEST(PreferredAddressesMeasure, WholeFileAnswerToARangeCountsUntilTheWindowCloses) {
    HttpServer srv;
    const std::string content = content_of(256 * 1024);
    // 200 with the whole file, then filler for as long as the client reads.
    srv.file("/f", content, {{.ignore_range = true, .throttle_bps = 400'000, .endless = true}});
    const auto start = std::chrono::steady_clock::now();
    // Each of the four connections asks for a quarter but gets the whole file and then filler. The
    // measurement keeps reading until the 800 ms window ends instead of stopping at its range.
    const auto p = measure_speed(srv.url_as("dl.test", "/f"), content.size(), kLoopback, "g", 4, 800ms);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(p.bps) << p.err.value_or("");
    EXPECT_FALSE(p.err);
    // Bytes beyond a quarter of the file were counted: the reply was read as it came.
    EXPECT_GT(*p.bps * *p.total_ms / 1000, content.size() / 4);
    // If the endless reply were read to its end, the measurement would never return. The 3 s slack
    // covers setup and teardown.
    EXPECT_LT(took, 800ms + 3s) << "the endless reply ends with the window";
}

// A reply with no head gives no speed and the error "no data". A body that stalls after 10,000
// bytes still yields a speed from the bytes that came.
TEST(PreferredAddressesMeasure, StalledRepliesEndWithTheWindow) {
    const std::string content = content_of(1 << 20);
    struct Case {
        const char* what;
        Fault fault;
        bool some_bytes;
    } cases[] = {
        {"no answer at all", {.delay_head = 60s}, false},
        {"body stops after 10000 bytes", {.stall_after = 10000, .stall_for = 60s}, true},
    };
    for (const auto& c : cases) {
        HttpServer srv;
        srv.file("/f", content, {c.fault});
        const auto start = std::chrono::steady_clock::now();
        const auto p = measure_speed(srv.url_as("dl.test", "/f"), content.size(), kLoopback, "g", 4, 600ms);
        const auto took = std::chrono::steady_clock::now() - start;
        // Both stalls last 60 s, so finishing within the window plus 4 s shows that the window
        // cuts them off.
        EXPECT_LT(took, 600ms + 4s) << c.what;
        EXPECT_EQ(p.bps.has_value(), c.some_bytes) << c.what;
        if (!c.some_bytes) {
            EXPECT_EQ(p.err, "no data") << c.what; // the window's end is no failure
        }
    }
}

TEST(PreferredAddressesMeasure, TlsStillChecksTheUrlHostWhenPinned) {
    test::TempDir dir;
    struct Case {
        const char* cert_name;
        bool ok;
    } cases[] = {{"dl.test", true}, {"other.test", false}};
    for (const auto& c : cases) {
        const auto cert = test::make_test_cert(dir / c.cert_name, {c.cert_name}, {});
        HttpServer srv("127.0.0.1", 0, HttpServer::Tls{cert.cert_file.string(), cert.key_file.string()});
        auto content = std::make_shared<const std::string>(content_of(1 << 20));
        srv.route("GET", "/f", edge(content, "x-NRT"));
        // ca_file makes the test certificate trusted, so only the name on it decides the outcome.
        MeasureNet net;
        net.ca_file = cert.cert_file.string();
        const auto p = measure_speed(srv.url_as("dl.test", "/f"), content->size(), kLoopback, "g", 4, 600ms, net);
        EXPECT_EQ(p.bps.has_value(), c.ok) << c.cert_name << ": " << p.err.value_or("");
        EXPECT_EQ(p.err.has_value(), !c.ok) << c.cert_name;
    }
}

TEST(PreferredAddressesConnect, RealConnectRanksOnlyListeningAddresses) {
    HttpServer srv;
    const std::vector<PreferIpCandidate> cands{{"up", kLoopback}, {"down", ipv4(127, 0, 0, 2)}};
    const auto ranked = connect_phase(cands, static_cast<std::uint16_t>(srv.port()), 1000ms);
    ASSERT_EQ(ranked.size(), 1u);
    EXPECT_EQ(ranked[0].group, "up");
    EXPECT_EQ(ranked[0].ip, kLoopback);
}

// In these rows the connect timeout is a third of the budget for 1000 and 3000 ms, but 1500 ms
// rather than 1666 ms for 5000 ms. The window stays at 500 ms even when the connect time given
// exceeds the budget.
TEST(PreferredAddressesProbe, PhaseSizesFollowTheBudget) {
    EXPECT_EQ(connect_timeout_for(5000ms), 1500ms);
    EXPECT_EQ(connect_timeout_for(1000ms), 333ms);
    EXPECT_EQ(connect_timeout_for(3000ms), 1000ms);
    EXPECT_EQ(measure_window(5000ms, 1500ms), 2500ms);
    EXPECT_EQ(measure_window(1000ms, 333ms), 500ms);
    EXPECT_EQ(measure_window(2000ms, 300ms), 1200ms);
    EXPECT_EQ(measure_window(1000ms, 5000ms), 500ms);
}

// The time each connect thread sees: a connect hook moves it, so connect
// times are exact however the threads are scheduled.
thread_local std::chrono::milliseconds t_connect_clock{0};

// Ten candidates on 127.0.0.2..11 whose connects take 60 ms more with each
// position, so their rank is their position. Each has its own edge server on
// one shared port. The speed limits lie a factor of ten apart, so the choice
// does not depend on how busy the machine is.
TEST(PreferredAddressesProbe, MeasuresTheSixFastestAndTheBaselineAndChoosesBySpeed) {
    auto content = std::make_shared<const std::string>(content_of(8 << 20));
    HttpServer baseline; // what the name resolution gives for dl.test
    baseline.route("GET", "/game/big.pak", edge(content, "r-SIN"));
    // All ten edge servers reuse the baseline's port, each bound to its own 127.0.0.x, so one
    // probe URL reaches whichever address is pinned.
    const int port = baseline.port();

    struct Edge {
        const char* colo; // empty: no cf-ray
        std::size_t bps;  // per connection; 0: as fast as loopback goes
        int status;       // non-zero: refuse with it
    } edges[10] = {
        {"AAA", 4'000, 0}, {"", 0, 0},    {"CCC", 0, 0}, {"DDD", 0, 403}, {"EEE", 40'000, 0},
        {"FFF", 4'000, 0}, {"GGG", 0, 0}, {"HHH", 0, 0}, {"III", 0, 0},   {"JJJ", 0, 0},
    };
    std::vector<std::unique_ptr<HttpServer>> servers;
    std::vector<PreferIpCandidate> cands;
    for (int i = 0; i < 10; ++i) {
        const std::string addr = fmt::format("127.0.0.{}", i + 2);
        servers.push_back(std::make_unique<HttpServer>(addr, port));
        // A refusing edge serves the route with a status fault, so its measurement ends with that
        // code as its error.
        if (edges[i].status)
            servers.back()->file("/game/big.pak", *content, {{.status = edges[i].status}});
        else
            servers.back()->route(
                "GET", "/game/big.pak",
                edge(content, edges[i].colo[0] ? fmt::format("r-{}", edges[i].colo) : "", edges[i].bps));
        // Candidate i is group gi at 127.0.0.(i+2).
        cands.push_back({fmt::format("g{}", i), *parse_ipv4(addr)});
    }

    ProbeStages stages;
    // The clock reads the thread-local time, so each connect thread sees only the delay that its
    // own hook added.
    stages.clock = [] { return std::chrono::steady_clock::time_point(t_connect_clock); };
    stages.connect = [&](std::uint32_t ip, std::uint16_t p, std::chrono::milliseconds timeout) -> Status {
        // The connect phase asks for kEdgePort, whatever port the probe URL names.
        EXPECT_EQ(p, kEdgePort);
        const auto took = 60ms * (static_cast<int>(ip & 0xff) - 1);
        if (took > timeout) return fail(CoreError::network("connect timed out"));
        t_connect_clock += took;
        return {};
    };
    stages.net.system_resolver = resolve_to_loopback();

    PreferIpConfig cfg;
    cfg.host = "dl.test";
    cfg.probe_url = fmt::format("http://dl.test:{}/game/big.pak", port);
    cfg.probe_size = content->size();
    cfg.probe = 2000ms;
    cfg.enabled = true;
    cfg.updated_at = 77;

    const auto report = probe_preferred_ips(cfg, cands, stages);
    EXPECT_EQ(report.host, "dl.test");
    EXPECT_TRUE(report.enabled);
    EXPECT_EQ(report.prefer_updated_at, 77u);
    EXPECT_EQ(report.candidates, 10u);

    ASSERT_TRUE(report.baseline);
    EXPECT_FALSE(report.baseline->ip);
    EXPECT_EQ(report.baseline->group, "dns");
    EXPECT_FALSE(report.baseline->connect_ms);
    EXPECT_EQ(report.baseline->colo, "SIN");
    EXPECT_TRUE(report.baseline->bps);

    ASSERT_EQ(report.measured.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(report.measured[i].ip, fmt::format("127.0.0.{}", i + 2)) << i;
        EXPECT_EQ(report.measured[i].group, fmt::format("g{}", i));
        // connect_ms comes from the hook clock and equals 60 ms times the rank plus one.
        EXPECT_EQ(report.measured[i].connect_ms, 60u * (i + 1));
    }
    for (int i = 6; i < 10; ++i)
        EXPECT_EQ(servers[i]->request_count(), 0u) << "rank " << i << " is not measured";
    EXPECT_EQ(report.measured[3].err, "status code 403");
    EXPECT_FALSE(report.measured[1].colo);

    // Unthrottled CCC, then EEE, then AAA and FFF (equal limits) in connect order;
    // the one without a location and the refused one are never chosen.
    ASSERT_EQ(report.best.size(), 3u);
    EXPECT_EQ(report.best[0], "127.0.0.4");
    EXPECT_EQ(report.best[1], "127.0.0.6");
    EXPECT_TRUE(report.best[2] == "127.0.0.2" || report.best[2] == "127.0.0.7") << report.best[2];
    EXPECT_GE(report.elapsed_ms, 500u);
}

// Every connect fails, so no candidate is measured, yet the baseline is still measured through the
// resolver hook and reports the server's 404.
TEST(PreferredAddressesProbe, NoCandidateConnectsOnlyTheBaselineIsMeasured) {
    HttpServer baseline;
    baseline.file("/f", content_of(2 << 20), {{.status = 404}});
    ProbeStages stages;
    stages.connect = [](std::uint32_t, std::uint16_t, std::chrono::milliseconds) -> Status {
        return fail(CoreError::network("connect timed out"));
    };
    stages.net.system_resolver = resolve_to_loopback();
    PreferIpConfig cfg;
    cfg.probe_url = fmt::format("http://dl.test:{}/f", baseline.port());
    cfg.probe_size = 2 << 20;
    cfg.probe = 1000ms;
    // A single candidate whose connect the hook makes fail.
    const auto report = probe_preferred_ips(cfg, {{"builtin", ipv4(104, 16, 0, 1)}}, stages);
    EXPECT_EQ(report.candidates, 1u);
    EXPECT_TRUE(report.measured.empty());
    EXPECT_TRUE(report.best.empty());
    ASSERT_TRUE(report.baseline);
    EXPECT_EQ(report.baseline->err, "status code 404");
    // cfg.enabled was never set, and the report carries it over as false.
    EXPECT_FALSE(report.enabled);
}

} // namespace
} // namespace bm

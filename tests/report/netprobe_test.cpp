// The relay and report probes against loopback listeners on the relay ports.
#include "report/netprobe.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "support/black_hole.hpp"
#include "support/http_server.hpp"

namespace bm {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint16_t> ports_of(const RelayResult& r) {
    std::vector<std::uint16_t> out;
    for (const auto& [port, probe] : r)
        out.push_back(port);
    return out;
}

const std::vector<std::uint16_t> kTableOrder{443, 80, 8080};

// Listeners on the fixed relay ports need the right to bind them; the tests
// run as root, and skip only where the system refuses.
template <class Listener, class... Args> std::unique_ptr<Listener> listen_on(Args&&... args) {
    try {
        return std::make_unique<Listener>(std::forward<Args>(args)...);
    } catch (const std::exception&) {
        return nullptr;
    }
}

TEST(RelayPorts, OpenPortsAnswerAndAClosedOneFails) {
    auto https = listen_on<test::HttpServer>("127.61.0.1", 443);
    auto http = listen_on<test::HttpServer>("127.61.0.1", 80);
    if (!https || !http) GTEST_SKIP() << "binding ports 443 and 80 is refused here";
    const auto started = std::chrono::steady_clock::now();
    const auto r = probe_relay_ports("127.61.0.1", 3s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    ASSERT_EQ(ports_of(r), kTableOrder);
    for (const std::uint16_t port : {443, 80}) {
        const auto* p = relay_result_for(r, port);
        EXPECT_TRUE(p->ok) << port << " " << p->detail;
        EXPECT_EQ(p->detail, "connected");
        EXPECT_TRUE(p->ms);
    }
    const auto* closed = relay_result_for(r, 8080);
    EXPECT_FALSE(closed->ok);
    EXPECT_FALSE(closed->ms);
    EXPECT_EQ(closed->detail, "Connection refused");
    EXPECT_EQ(relay_result_for(r, 22), nullptr);
}

TEST(RelayPorts, SilentRelayCostsOneTimeOutForAllThree) {
    std::vector<std::unique_ptr<test::BlackHole>> holes;
    for (const int port : {443, 80, 8080})
        holes.push_back(listen_on<test::BlackHole>("127.61.0.2", port));
    for (const auto& h : holes)
        if (!h) GTEST_SKIP() << "binding the relay ports is refused here";
    // One after the other, the probes would take three time-outs; side by
    // side, one and the time their threads take to start and wake, which a
    // busy machine stretches to seconds.
    const auto timeout = 2s;
    const auto started = std::chrono::steady_clock::now();
    const auto r = probe_relay_ports("127.61.0.2", timeout);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, timeout);
    EXPECT_LT(took, 3 * timeout) << "the three probes overlap";
    ASSERT_EQ(ports_of(r), kTableOrder);
    for (const auto& [port, probe] : r) {
        EXPECT_FALSE(probe.ok) << port;
        EXPECT_FALSE(probe.ms) << port;
        EXPECT_EQ(probe.detail, "timeout") << port;
    }
    // The holes close while the connection workers may still wait on them:
    // their late outcomes go nowhere.
}

TEST(ReportProbes, StatusUrlHasOneSlashBeforeTheApiPath) {
    for (const char* base : {"https://api.example", "https://api.example/", "https://api.example//"})
        EXPECT_EQ(report_status_url(base), "https://api.example/launcher/api/status") << base;
}

TEST(ReportProbes, RunSideBySideAndLeaveOutWhatIsUnknown) {
    test::HttpServer server;
    server.reply("/launcher/api/status", 404, "gone");
    const auto status = report_status_url(server.base() + "/");
    const auto port = static_cast<std::uint16_t>(server.port());

    const auto all = run_report_probes(ServerHostPort{"127.0.0.1", port}, status, "127.0.0.1");
    ASSERT_TRUE(all.backend_tcp);
    EXPECT_TRUE(all.backend_tcp->ok);
    EXPECT_EQ(all.backend_tcp->detail, "connected");
    EXPECT_TRUE(all.backend_http.ok);
    EXPECT_EQ(all.backend_http.detail, "HTTP 404");
    ASSERT_TRUE(all.relay);
    EXPECT_EQ(ports_of(*all.relay), kTableOrder);

    const auto partial = run_report_probes(std::nullopt, status, std::nullopt);
    EXPECT_FALSE(partial.backend_tcp);
    EXPECT_FALSE(partial.relay);
    EXPECT_EQ(partial.backend_http.detail, "HTTP 404") << "the status probe runs without a known host";
}

} // namespace
} // namespace bm

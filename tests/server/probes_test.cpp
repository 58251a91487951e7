/*
 * Exercises the TCP and HTTP reachability probes against local test servers, checking the result
 * record each one returns: an ok flag, an optional elapsed time in milliseconds and a short detail
 * text. Each test starts its own server so that success, refusal, timeout and transport failure
 * can each be produced on demand. The server is either a listening HTTP server, a port whose
 * connections never complete, or a raw server with a canned reply. The timeout tests measure wall
 * time to check that the bound given to the probe is honoured.
 */
#include "server/probes.hpp"

#include <gtest/gtest.h>

#include "support/black_hole.hpp"
#include "support/http_server.hpp"
#include "support/scoped_env.hpp"

using namespace std::chrono_literals;
using bm::test::BlackHole;
using bm::test::HttpServer;

TEST(Probes, TcpConnectsAndIsRefused) {
    HttpServer srv;
    // A successful connect must report its elapsed time, and that time must fall under the 3 s
    // bound.
    auto ok = bm::tcp_probe("127.0.0.1", static_cast<std::uint16_t>(srv.port()), 3s);
    EXPECT_TRUE(ok.ok);
    ASSERT_TRUE(ok.ms);
    EXPECT_LT(*ok.ms, 3000u);
    EXPECT_EQ(ok.detail, "connected");

    // closed_port yields a port nobody listens on, so the connect is refused at once and no time
    // is recorded.
    auto refused = bm::tcp_probe("127.0.0.1", static_cast<std::uint16_t>(bm::test::closed_port()), 3s);
    EXPECT_FALSE(refused.ok);
    EXPECT_FALSE(refused.ms);
    EXPECT_EQ(refused.detail, "Connection refused");
    // The JSON form writes a missing time as null rather than leaving the member out.
    EXPECT_EQ(bm::json::to_text(refused), R"({"ok":false,"ms":null,"detail":"Connection refused"})");
}

TEST(Probes, TcpTimesOutWithinItsBound) {
    BlackHole hole;
    const auto start = std::chrono::steady_clock::now();
    auto r = bm::tcp_probe("127.0.0.1", static_cast<std::uint16_t>(hole.port()), 400ms);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.detail, "timeout");
    // The lower bound shows the probe waits out the full 400 ms instead of giving up early; the 5
    // s upper bound leaves slack for a loaded machine.
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 5s);
}

TEST(Probes, HttpAnyStatusIsAnAnswer) {
    HttpServer srv;
    // A 404 still counts as reachable because the server answered; only the status code appears in
    // the detail.
    srv.reply("/gone", 404, std::string(1'000'000, 'x'), "text/plain");
    auto r = bm::http_probe(srv.url("/gone"), 3s);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.ms);
    EXPECT_EQ(r.detail, "HTTP 404");
    // The probe sends neither an instance header nor a user agent.
    EXPECT_FALSE(srv.requests()[0].has_header("x-launcher-instance"));
    EXPECT_FALSE(srv.requests()[0].has_header("user-agent"));
}

TEST(Probes, HttpGoesStraightToTheServerWhateverProxyTheEnvironmentNames) {
    HttpServer srv;
    srv.reply("/ok", 204, "", "text/plain");
    // This proxy answers 502 to anything, so a detail of HTTP 204 together with an empty proxy log
    // proves the request bypassed it.
    bm::test::RawServer proxy("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    const std::string proxy_url = proxy.url("");
    bm::test::ScopedEnv http_proxy("http_proxy", proxy_url.c_str());
    bm::test::ScopedEnv all_proxy("ALL_PROXY", proxy_url.c_str());
    // NO_PROXY is unset so that no exclusion list could explain the bypass.
    bm::test::ScopedEnv no_proxy("NO_PROXY", nullptr);
    auto r = bm::http_probe(srv.url("/ok"), 3s);
    EXPECT_EQ(r.detail, "HTTP 204");
    EXPECT_EQ(srv.request_count(), 1u);
    EXPECT_TRUE(proxy.received().empty());
}

TEST(Probes, HttpTimesOutWithinItsBound) {
    HttpServer srv;
    // The head of the reply is held back 20 s, far past the 400 ms bound, so only the probe's own
    // timeout can end the call.
    srv.file("/late", "x", {{.delay_head = 20s}});
    const auto start = std::chrono::steady_clock::now();
    auto r = bm::http_probe(srv.url("/late"), 400ms);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.detail, "timeout");
    EXPECT_LT(took, 5s);
}

TEST(Probes, HttpTransportErrorIsCutTo120Characters) {
    // With nothing listening, the request fails in transport. The detail carries the error text,
    // cut to at most 120 characters, and differs from the timeout detail.
    auto r = bm::http_probe(bm::test::closed_port_base() + "/", 3s);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.ms);
    EXPECT_FALSE(r.detail.empty());
    EXPECT_LE(r.detail.size(), 120u);
    EXPECT_NE(r.detail, "timeout");
}

#include "server/probes.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/http_server.hpp"
#include "support/scoped_env.hpp"

using namespace std::chrono_literals;
using bm::test::HttpServer;

namespace {

// A listening socket whose accept queue is full: the kernel drops further
// connection attempts, so a connect to it hangs like one to a host that
// swallows packets.
struct BlackHole {
    int listener = -1;
    std::vector<int> fillers;
    int port = 0;

    BlackHole() {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener, 0);
        socklen_t len = sizeof a;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        for (int i = 0; i < 4; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fillers.push_back(fd);
        }
        std::this_thread::sleep_for(50ms); // let the handshakes settle
    }
    ~BlackHole() {
        for (int fd : fillers)
            ::close(fd);
        ::close(listener);
    }
};

} // namespace

TEST(Probes, TcpConnectsAndIsRefused) {
    HttpServer srv;
    auto ok = bm::tcp_probe("127.0.0.1", static_cast<std::uint16_t>(srv.port()), 3s);
    EXPECT_TRUE(ok.ok);
    ASSERT_TRUE(ok.ms);
    EXPECT_LT(*ok.ms, 3000u);
    EXPECT_EQ(ok.detail, "connected");

    const auto port = static_cast<std::uint16_t>(srv.port());
    srv.stop();
    auto refused = bm::tcp_probe("127.0.0.1", port, 3s);
    EXPECT_FALSE(refused.ok);
    EXPECT_FALSE(refused.ms);
    EXPECT_EQ(refused.detail, "Connection refused");
    EXPECT_EQ(bm::json::to_text(refused), R"({"ok":false,"ms":null,"detail":"Connection refused"})");
}

TEST(Probes, TcpTimesOutWithinItsBound) {
    BlackHole hole;
    const auto start = std::chrono::steady_clock::now();
    auto r = bm::tcp_probe("127.0.0.1", static_cast<std::uint16_t>(hole.port), 400ms);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.detail, "timeout");
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 5s);
}

TEST(Probes, HttpAnyStatusIsAnAnswer) {
    HttpServer srv;
    srv.reply("/gone", 404, std::string(1'000'000, 'x'), "text/plain");
    auto r = bm::http_probe(srv.url("/gone"), 3s);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.ms);
    EXPECT_EQ(r.detail, "HTTP 404");
    EXPECT_FALSE(srv.requests()[0].has_header("x-launcher-instance"));
    EXPECT_FALSE(srv.requests()[0].has_header("user-agent"));
}

TEST(Probes, HttpGoesStraightToTheServerWhateverProxyTheEnvironmentNames) {
    HttpServer srv;
    srv.reply("/ok", 204, "", "text/plain");
    bm::test::RawServer proxy("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    const std::string proxy_url = proxy.url("");
    bm::test::ScopedEnv http_proxy("http_proxy", proxy_url.c_str());
    bm::test::ScopedEnv all_proxy("ALL_PROXY", proxy_url.c_str());
    bm::test::ScopedEnv no_proxy("NO_PROXY", nullptr);
    auto r = bm::http_probe(srv.url("/ok"), 3s);
    EXPECT_EQ(r.detail, "HTTP 204");
    EXPECT_EQ(srv.request_count(), 1u);
    EXPECT_TRUE(proxy.received().empty());
}

TEST(Probes, HttpTimesOutWithinItsBound) {
    HttpServer srv;
    srv.file("/late", "x", {{.delay_head = 20s}});
    const auto start = std::chrono::steady_clock::now();
    auto r = bm::http_probe(srv.url("/late"), 400ms);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.detail, "timeout");
    EXPECT_LT(took, 5s);
}

TEST(Probes, HttpTransportErrorIsCutTo120Characters) {
    int port = 0;
    {
        HttpServer gone;
        port = gone.port();
    }
    auto r = bm::http_probe("http://127.0.0.1:" + std::to_string(port) + "/", 3s);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.ms);
    EXPECT_FALSE(r.detail.empty());
    EXPECT_LE(r.detail.size(), 120u);
    EXPECT_NE(r.detail, "timeout");
}

// The loopback test servers other tests build on: faults must behave as
// documented, or tests of retry and resume logic prove nothing.

#include <gtest/gtest.h>

#include "platform/http.hpp"
#include "support/http_server.hpp"

using namespace std::chrono_literals;
using bm::platform::HttpAgent;
using bm::platform::HttpAgentOptions;
using bm::platform::HttpRequest;
using bm::test::Fault;
using bm::test::HttpServer;

namespace {

// Each call builds a new agent with a 5 s connect timeout and a 20 s overall timeout, so a fault
// that stalls ends in an error instead of a hung test.
HttpAgent agent() {
    HttpAgentOptions o;
    o.connect_timeout = 5s;
    o.overall_timeout = 20s;
    return HttpAgent(o);
}

bm::Result<bm::platform::HttpResponse> get_range(const std::string& url, const std::string& range) {
    HttpRequest req;
    req.url = url;
    // An empty range sends no Range header at all.
    if (!range.empty()) req.headers = {{"Range", range}};
    return agent().perform(req);
}

} // namespace

TEST(TestServer, FileScriptRunsInOrderThenRepeatsItsLastEntry) {
    HttpServer srv;
    const std::string content(5000, 'c');
    srv.file("/f", content,
             {Fault{.status = 503, .status_body = "busy"}, Fault{.close_after = 100}, Fault{.ignore_range = true}});
    auto r1 = get_range(srv.url("/f"), "bytes=10-19");
    ASSERT_TRUE(r1);
    EXPECT_EQ(r1->status, 503);
    EXPECT_EQ(r1->body, "busy");

    auto r2 = get_range(srv.url("/f"), ""); // cut after 100 of 5000 bytes
    ASSERT_FALSE(r2);
    // The cut body surfaces as a Network error, not as a short successful response.
    EXPECT_TRUE(r2.error().is(bm::CoreError::Kind::Network));

    for (int i = 0; i < 2; ++i) {
        auto r = get_range(srv.url("/f"), "bytes=10-19");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body.size(), content.size());
    }
    // Four requests were made and each reached the server, the failed one included.
    EXPECT_EQ(srv.request_count("/f"), 4u);
}

TEST(TestServer, RangesAreServedExactly) {
    HttpServer srv;
    std::string content;
    for (int i = 0; i < 1000; ++i)
        content += static_cast<char>('a' + i % 26);
    srv.file("/f", content);
    // A suffix range "-5" gives the last five bytes, and an end past the content is clipped to
    // byte 999. A start at 1000 or beyond gets 416 with no body.
    const struct {
        std::string range;
        int status;
        std::string body;
    } cases[] = {
        {"bytes=0-0", 206, content.substr(0, 1)},
        {"bytes=990-", 206, content.substr(990)},
        {"bytes=-5", 206, content.substr(995)},
        {"bytes=500-5000", 206, content.substr(500)},
        {"bytes=1000-1001", 416, ""},
    };
    for (const auto& c : cases) {
        auto r = get_range(srv.url("/f"), c.range);
        ASSERT_TRUE(r) << c.range;
        EXPECT_EQ(r->status, c.status) << c.range;
        EXPECT_EQ(r->body, c.body) << c.range;
    }
}

TEST(TestServer, ThrottledAndStalledBodiesArriveWhole) {
    HttpServer srv;
    const std::string content(4000, 't');
    // At 40,000 bytes per second the 4000 bytes take about a tenth of a second, plus the 200 ms
    // stall after byte 1000, well inside the 20 s limit.
    srv.file("/t", content, {Fault{.stall_after = 1000, .stall_for = 200ms, .throttle_bps = 40'000}});
    auto r = agent().get(srv.url("/t"));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->body, content);
}

TEST(TestServer, SeveralLoopbackAddressesShareOnePort) {
    HttpServer a("127.0.0.1");
    HttpServer b("127.0.0.4", a.port());
    a.reply("/who", 200, "a");
    b.reply("/who", 200, "b");
    EXPECT_EQ(agent().get(a.url("/who"))->body, "a");
    EXPECT_EQ(agent().get(b.url("/who"))->body, "b");
    EXPECT_EQ(b.requests()[0].local_addr, "127.0.0.4");
}

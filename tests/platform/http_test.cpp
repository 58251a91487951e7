/*
 * Exercises the HTTP agent and the plain TCP helpers of bm::platform against local servers started
 * per test. HttpServer answers by route and logs each request it receives, while RawServer sends
 * fixed bytes and records the raw bytes it is sent. Most tests build a request and run it through
 * an agent made by quick_agent. They then check both the Result the agent returns and what the
 * server log shows actually arrived. Redirect handling is checked twice: end to end through real
 * servers, and row by row through follow_redirect alone, which decides one hop without any
 * transfer. Resolver hooks, certificate checks and connect-timeout classification close the suite.
 */
#include "platform/http.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include <atomic>
#include <thread>

#include "platform/net.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_cert.hpp"

using namespace std::chrono_literals;
using bm::CoreError;
using bm::platform::HttpAgent;
using bm::platform::HttpAgentOptions;
using bm::platform::HttpRequest;
using bm::platform::RedirectHop;
using bm::test::HttpServer;
using bm::test::RawServer;

namespace {

// Builds an agent with a fixed 5 s connect limit and a 20 s overall limit unless the caller
// already set one, so a hung server fails a test instead of blocking it. A zero overall_timeout is
// read as unset.
HttpAgent quick_agent(HttpAgentOptions o = {}) {
    o.connect_timeout = 5s;
    if (o.overall_timeout.count() == 0) o.overall_timeout = 20s;
    return HttpAgent(std::move(o));
}

// Fills n bytes with lowercase letters: byte i is 'a' plus (7i + i/251) mod 26. So i=0 gives 'a',
// i=1 gives 'h', and i=4 gives 28 mod 26 = 2, 'c'. The i/251 term shifts the sequence every 251
// bytes, so a piece taken from the wrong offset rarely equals the expected one, unlike a plain
// 26-byte cycle.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

} // namespace

// A 404 is still a successful Result: the agent returns status, body and headers and leaves
// judging the status to the caller.
TEST(Http, GetReturnsStatusHeadersAndBodyWhateverTheStatus) {
    HttpServer srv;
    srv.route("GET", "/x", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_header("X-Thing", "v1");
        res.set_content("gone", "text/plain");
    });
    auto r = quick_agent().get(srv.url("/x"));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "gone");
    // Header lookup ignores case: the server set "X-Thing" and the test asks for "x-thing".
    EXPECT_EQ(r->header("x-thing"), "v1");
    // With no redirect, first_url and url are both the URL asked and redirected() is false.
    EXPECT_EQ(r->first_url, srv.url("/x"));
    EXPECT_EQ(r->url, srv.url("/x"));
    EXPECT_FALSE(r->redirected());
}

// A header's name and value lose the blanks around them and the line end;
// bytes above 0x7F are the value's own, even where they spell a no-break space.
TEST(Http, HeaderValuesLoseOnlyAsciiWhiteSpaceAroundThem) {
    // RawServer sends these bytes verbatim, so the agent's own header parsing is what gets tested.
    // X-Pad mixes tabs and spaces on both sides. X-Latin ends with a space after a lone 0xA0 byte,
    // and only that space is dropped.
    RawServer raw("HTTP/1.1 200 OK\r\nX-Pad: \t a b \t\r\nX-Nbsp:\xC2\xA0v\xC2\xA0\r\nX-Latin: \xA0v\xA0 \r\n"
                  "Content-Length: 0\r\nConnection: close\r\n\r\n");
    auto r = quick_agent().get(raw.url("/h"));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->header("x-pad"), "a b");
    EXPECT_EQ(r->header("x-nbsp"), "\xC2\xA0v\xC2\xA0");
    EXPECT_EQ(r->header("x-latin"), "\xA0v\xA0");
}

// With no user_agent option the request carries no User-Agent header at all; with one set it
// carries exactly that text. The server log keeps both requests in order.
TEST(Http, UserAgentIsOursOrAbsent) {
    HttpServer srv;
    srv.reply("/a", 200, "{}");
    ASSERT_TRUE(quick_agent().get(srv.url("/a")));
    HttpAgentOptions o;
    o.user_agent = "Test-Agent/1";
    ASSERT_TRUE(quick_agent(o).get(srv.url("/a")));
    auto log = srv.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_FALSE(log[0].has_header("user-agent"));
    EXPECT_EQ(log[1].header("user-agent"), "Test-Agent/1");
}

// The upload body comes from a stream callback that hands out at most 700 bytes per call: 700,
// 700, 700, 700, then 200, so 3000 bytes take five calls. The test reads the raw request head and
// checks four things. The caller's headers keep their order and lowercase names. Only one
// Content-Length is sent, although the caller gave one and the stream also declares 3000. No
// Expect header is sent. The bytes after the blank line equal the body.
TEST(Http, HeadersGoOnTheWireInOrderAndCaseWithOneContentLength) {
    RawServer raw;
    std::string body = pattern(3000);
    std::size_t offset = 0;
    HttpRequest req;
    req.method = "POST";
    req.url = raw.url("/up");
    req.headers = {{"accept", "application/json"},
                   {"content-type", "application/zip"},
                   {"content-length", "3000"},
                   {"x-report-meta", "eyJhIjoxfQ=="},
                   {"x-access-token", "tok"}};
    req.stream = bm::platform::HttpBodyStream{3000, [&](char* dest, std::size_t cap) -> bm::Result<std::size_t> {
                                                  const std::size_t n = std::min<std::size_t>(cap, 700);
                                                  // Clamps to what is left, so a call after the end
                                                  // returns 0 instead of reading past body.
                                                  const std::size_t k = std::min(n, body.size() - offset);
                                                  std::memcpy(dest, body.data() + offset, k);
                                                  offset += k;
                                                  return k;
                                              }};
    auto r = quick_agent().perform(req);
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_TRUE(raw.wait_for_requests(1));
    const std::string wire = raw.received()[0];
    auto lines = bm::test::head_lines(wire);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "POST /up HTTP/1.1");
    std::vector<std::string> ours;
    int content_lengths = 0;
    for (const auto& l : lines) {
        // Collects only the caller's headers, by prefix, so headers the agent adds itself do not
        // disturb the order check.
        if (l.starts_with("accept:") || l.starts_with("content-") || l.starts_with("x-")) ours.push_back(l);
        std::string lower = l;
        for (auto& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Counted on a lowercased copy, so a second Content-Length in any letter case would also
        // be caught.
        if (lower.starts_with("content-length:")) ++content_lengths;
        EXPECT_FALSE(lower.starts_with("expect:")) << l;
    }
    EXPECT_EQ(ours,
              (std::vector<std::string>{"accept: application/json", "content-type: application/zip",
                                        "content-length: 3000", "x-report-meta: eyJhIjoxfQ==", "x-access-token: tok"}));
    EXPECT_EQ(content_lengths, 1);
    // Everything after the first blank line is the body.
    EXPECT_EQ(wire.substr(wire.find("\r\n\r\n") + 4), body);
}

// Three values that could break header framing: a CR LF that would start a new header line, a bare
// LF, and an embedded NUL. The NUL case is built with an explicit length of 3 so the NUL stays in
// the string. Each is refused with a Network error naming the header, and the final check shows no
// attempt reached the server.
TEST(Http, ControlCharactersInHeaderValuesAreRefusedBeforeSending) {
    HttpServer srv;
    srv.reply("/a", 200, "{}");
    for (std::string bad : {std::string("a\r\nx-evil: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
        HttpRequest req;
        req.url = srv.url("/a");
        req.headers = {{"x-access-token", bad}};
        auto r = quick_agent().perform(req);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(CoreError::Kind::Network));
        EXPECT_NE(r.error().text.find("x-access-token"), std::string::npos);
    }
    EXPECT_EQ(srv.request_count(), 0u);
}

// The buffered body limit is inclusive: a reply of exactly cap bytes is returned whole, while one
// byte more fails with an Io error. One agent serves both requests.
TEST(Http, BufferedBodyCapIsExact) {
    HttpServer srv;
    constexpr std::size_t cap = 10'485'760;
    srv.file("/exact", std::string(cap, 'x'));
    srv.file("/over", std::string(cap + 1, 'x'));
    auto agent = quick_agent();
    auto ok = agent.get(srv.url("/exact"));
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_EQ(ok->body.size(), cap);
    auto over = agent.get(srv.url("/over"));
    ASSERT_FALSE(over);
    EXPECT_TRUE(over.error().is(CoreError::Kind::Io)) << over.error().display();
}

// With on_data set, body bytes go to the callback and r->body stays empty; on_head runs once with
// status and headers before any data. Three runs reuse one request: full delivery, then on_data
// returning false once 1000 bytes are held, then on_head returning false. Stopping by callback is
// not an error: the Result succeeds with stopped set. After an on_head refusal the status is still
// known while no body is kept.
TEST(Http, StreamedReplyGoesToCallbackAndCanStop) {
    HttpServer srv;
    const std::string content = pattern(300'000);
    srv.file("/f", content);
    auto agent = quick_agent();

    std::string got;
    int heads = 0;
    HttpRequest req;
    req.url = srv.url("/f");
    req.on_head = [&](const bm::platform::HttpResponse& h) {
        ++heads;
        EXPECT_EQ(h.status, 200);
        EXPECT_EQ(h.header("content-length"), std::to_string(content.size()));
        return true;
    };
    req.on_data = [&](std::string_view piece) {
        got.append(piece);
        return true;
    };
    auto r = agent.perform(req);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(heads, 1);
    EXPECT_EQ(got, content);
    EXPECT_TRUE(r->body.empty());
    EXPECT_FALSE(r->stopped);

    got.clear();
    req.on_data = [&](std::string_view piece) {
        got.append(piece);
        // Returns false on the first piece that brings the total to 1000 or more, so the transfer
        // stops partway.
        return got.size() < 1000;
    };
    r = agent.perform(req);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->stopped);
    EXPECT_LT(got.size(), content.size());

    // With on_data cleared and on_head refusing, the head alone decides and nothing is buffered.
    req.on_data = nullptr;
    req.on_head = [](const bm::platform::HttpResponse&) { return false; };
    r = agent.perform(req);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->stopped);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->body.empty());
}

// The caller's Range header, given in mixed case, reaches the server and the 206 reply is returned
// like any other. bytes=100-199 is inclusive, so the body is 100 bytes from offset 100.
TEST(Http, RangeHeaderReachesTheServer) {
    HttpServer srv;
    const std::string content = pattern(1000);
    srv.file("/f", content);
    HttpRequest req;
    req.url = srv.url("/f");
    req.headers = {{"Range", "bytes=100-199"}};
    auto r = quick_agent().perform(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 206);
    EXPECT_EQ(r->body, content.substr(100, 100));
    EXPECT_EQ(r->header("content-range"), "bytes 100-199/1000");
}

// The server is throttled to 20'000 bytes per second, so 100'000 bytes take several seconds. The
// data callback sets the flag once 2000 bytes have arrived, long before the end. Unlike a callback
// returning false, the cancel flag ends the request with a Cancelled error.
TEST(Http, CancelFlagEndsAStreamedReply) {
    HttpServer srv;
    srv.file("/slow", pattern(100'000), {{.throttle_bps = 20'000}});
    std::atomic<bool> cancel{false};
    std::size_t got = 0;
    HttpRequest req;
    req.url = srv.url("/slow");
    req.cancel = &cancel;
    req.on_data = [&](std::string_view piece) {
        got += piece.size();
        if (got >= 2000) cancel.store(true);
        return true;
    };
    auto r = quick_agent().perform(req);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(CoreError::Kind::Cancelled));
    EXPECT_LT(got, 100'000u);
}

// The server sends 1000 bytes, then goes silent for 20 s. With a 500 ms idle limit the read gives
// up with a Network error whose text says it timed out.
TEST(Http, IdleTimeoutEndsAStalledReply) {
    HttpServer srv;
    srv.file("/stall", pattern(10'000), {{.stall_after = 1000, .stall_for = 20s}});
    HttpAgentOptions o;
    o.idle_timeout = 500ms;
    const auto start = std::chrono::steady_clock::now();
    auto r = quick_agent(o).get(srv.url("/stall"));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(CoreError::Kind::Network));
    EXPECT_NE(r.error().text.find("timed out"), std::string::npos) << r.error().text;
    EXPECT_LT(took, 10s); // bounded by the idle limit, far below the stall
}

// The server delays even its reply head by 20 s, so no data ever flows; the 300 ms overall limit
// alone ends the request with a Network error.
TEST(Http, OverallTimeoutCoversTheWholeRequest) {
    HttpServer srv;
    srv.file("/late", "x", {{.delay_head = 20s}});
    HttpAgentOptions o;
    o.overall_timeout = 300ms;
    auto r = HttpAgent(o).get(srv.url("/late"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(CoreError::Kind::Network));
}

// The same client port in both log entries means the second request reused the first TCP
// connection.
TEST(Http, ConnectionIsKeptAliveBetweenRequests) {
    HttpServer srv;
    srv.reply("/a", 200, "{}");
    auto agent = quick_agent();
    ASSERT_TRUE(agent.get(srv.url("/a")));
    ASSERT_TRUE(agent.get(srv.url("/a")));
    auto log = srv.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].remote_port, log[1].remote_port);
}

// Eight threads each send twenty requests through one shared agent, each asking the server to echo
// a distinct number t*100+i. A reply crossed between threads would fail the body comparison, so
// all 8 × 20 = 160 must match.
TEST(Http, OneAgentServesManyThreads) {
    HttpServer srv;
    srv.route("GET", "/echo", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.get_param_value("n"), "text/plain");
    });
    auto agent = quick_agent();
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                const std::string n = std::to_string(t * 100 + i);
                auto r = agent.get(srv.url("/echo?n=" + n));
                if (r && r->body == n) ++good;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(good.load(), 160);
}

// The stream declares 100 bytes, but its callback yields 10 once and then 0, which marks the end.
// The agent reports a Network error giving the bytes sent against the declared length instead of
// sending a short body.
TEST(Http, StreamedBodyThatEndsEarlyFails) {
    HttpServer srv;
    srv.reply("/up", 200, "{}");
    HttpRequest req;
    req.method = "POST";
    req.url = srv.url("/up");
    int calls = 0;
    req.stream = bm::platform::HttpBodyStream{100, [&](char* dest, std::size_t) -> bm::Result<std::size_t> {
                                                  if (calls++ > 0) return 0;
                                                  std::memset(dest, 'a', 10);
                                                  return 10;
                                              }};
    auto r = quick_agent().perform(req);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(CoreError::Kind::Network));
    EXPECT_NE(r.error().text.find("10 of 100"), std::string::npos) << r.error().text;
}

// ---- redirects ---------------------------------------------------------------

TEST(Http, RedirectKeepsTokenOnSameOriginAndNeverSendsItElsewhere) {
    // a and b listen on the same port at different loopback addresses, so they differ only by
    // host. /start redirects to /same on a, and /same redirects with 307 to b.
    HttpServer a;                        // 127.0.0.1:P
    HttpServer b("127.0.0.2", a.port()); // another host, same port
    a.redirect("/start", a.url("/same"));
    a.redirect("/same", b.url("/other"), 307);
    b.reply("/other", 200, "done");

    // Without origin-bound headers the redirect is followed to the end.
    HttpRequest plain;
    plain.url = a.url("/start");
    plain.headers = {{"x-keep", "1"}};
    auto r = quick_agent().perform(plain);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->body, "done");
    EXPECT_EQ(r->first_url, a.url("/start"));
    EXPECT_EQ(r->url, b.url("/other"));
    // redirect_chain lists every URL asked, first to last, so two redirects give three entries.
    EXPECT_EQ(r->redirect_chain, (std::vector<std::string>{a.url("/start"), a.url("/same"), b.url("/other")}));
    ASSERT_EQ(b.request_count(), 1u);
    // Ordinary headers follow the redirect to the other host.
    EXPECT_EQ(b.requests()[0].header("x-keep"), "1");

    // With one, the request stays on its origin and fails there.
    for (const char* name : {"x-access-token", "x-report-meta", "authorization", "cookie"}) {
        a.clear_log();
        b.clear_log();
        HttpRequest req;
        req.url = a.url("/start");
        req.headers = {{name, "secret"}, {"x-keep", "1"}};
        auto refused = quick_agent().perform(req);
        ASSERT_FALSE(refused) << name;
        EXPECT_TRUE(refused.error().is(CoreError::Kind::Network));
        EXPECT_NE(refused.error().text.find("another host"), std::string::npos) << refused.error().text;
        auto la = a.requests();
        ASSERT_EQ(la.size(), 2u) << name;
        for (const auto& q : la)
            EXPECT_EQ(q.header(name), "secret");
        EXPECT_EQ(b.request_count(), 0u) << name;
    }
}

TEST(Http, RedirectToAnotherPortCountsAsAnotherOrigin) {
    HttpServer a, b;
    a.redirect("/r", b.url("/x"));
    b.reply("/x", 200, "ok");
    HttpRequest req;
    req.url = a.url("/r");
    req.headers = {{"x-access-token", "secret"}};
    ASSERT_FALSE(quick_agent().perform(req));
    EXPECT_EQ(b.request_count(), 0u);
}

// Each row redirects a POST with a JSON body, using the row's status, to a's own /login2 or to b's
// /login. 307 and 308 keep method and body, so they are followed on the same origin and refused
// across hosts. 302 and 303 turn the POST into a bodyless GET, which is followed to either host.
TEST(Http, BodyIsRepeatedOnlyOnItsOwnOrigin) {
    HttpServer a;
    HttpServer b("127.0.0.2", a.port());
    b.reply("/login", 200, "foreign");
    a.reply("/login2", 200, "home");
    struct Row {
        int status;
        bool cross;
        bool ok;
        const char* method_seen; // by the last server asked
        bool body_seen;
    };
    const Row rows[] = {
        {307, false, true, "POST", true},   {308, false, true, "POST", true}, {307, true, false, nullptr, false},
        {308, true, false, nullptr, false}, {303, true, true, "GET", false},  {302, true, true, "GET", false},
    };
    for (const auto& row : rows) {
        a.clear_log();
        b.clear_log();
        a.redirect("/code", row.cross ? b.url("/login") : a.url("/login2"), row.status);
        HttpRequest req;
        req.method = "POST";
        req.url = a.url("/code");
        req.headers = {{"content-type", "application/json"}};
        req.body = R"({"code":"123456"})";
        auto r = quick_agent().perform(req);
        EXPECT_EQ(r.has_value(), row.ok) << row.status << (r ? "" : r.error().text);
        // The server the row's redirect points at; its log decides method_seen and body_seen.
        auto& last = row.cross ? b : a;
        const auto seen = last.requests();
        if (!row.ok) {
            EXPECT_EQ(b.request_count(), 0u) << row.status;
            EXPECT_NE(r.error().text.find("another host"), std::string::npos) << r.error().text;
            continue;
        }
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().method, row.method_seen) << row.status;
        EXPECT_EQ(seen.back().body.empty(), !row.body_seen) << row.status;
    }
}

// With max_redirects 0 the first redirect fails, and the error names only the target's host and
// port, not its user info, query or path. The second request uses a malformed URL with an unclosed
// IPv6 bracket to show a parse failure leaves those parts out too.
TEST(Http, ErrorTextsNameTheHostOnly) {
    HttpServer srv;
    srv.redirect("/r", "https://user:pw@127.0.0.1:1/x?token=abc", 307);
    HttpAgentOptions o;
    o.max_redirects = 0;
    auto r = quick_agent(o).get(srv.url("/r"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find("127.0.0.1:1"), std::string::npos) << r.error().text;
    for (const char* secret : {"pw", "token", "abc", "/x"})
        EXPECT_EQ(r.error().text.find(secret), std::string::npos) << r.error().text;
    auto bad = quick_agent().get("http://user:pw@[::1/x?token=abc");
    ASSERT_FALSE(bad);
    for (const char* secret : {"pw", "token", "abc"})
        EXPECT_EQ(bad.error().text.find(secret), std::string::npos) << bad.error().text;
}

// Hosts that readers of URLs disagree on (percent-encoded, behind a
// backslash, a second '@', an IPv4 address in another notation) are not
// asked at all: the host the checks approve must be the one reached.
TEST(Http, UrlsReadAsAnotherHostBySomeReadersAreNotSent) {
    // Each URL below is one of the forms the comment above lists, aimed at this server's port.
    // Every one is rejected at parse time with text starting "invalid URL: ", and the server log
    // stays empty.
    HttpServer srv;
    srv.reply("/x", 200, "reached");
    const std::string port = std::to_string(srv.port());
    for (const std::string url :
         {"http://%31%32%37.0.0.1:" + port + "/x", "http://127.0.0.2\\@127.0.0.1:" + port + "/x",
          "http://a@b@127.0.0.1:" + port + "/x", "http://127.1:" + port + "/x", "http://2130706433:" + port + "/x"}) {
        auto r = quick_agent().get(url);
        ASSERT_FALSE(r) << url;
        EXPECT_TRUE(r.error().is(CoreError::Kind::Network)) << url;
        EXPECT_TRUE(r.error().text.starts_with("invalid URL: ")) << r.error().text;
    }
    EXPECT_EQ(srv.request_count(), 0u);
}

// /rN redirects to /r(N+1) for N from 0 to 4, and /r5 answers. From /r1 that is four redirects,
// within the limit, and the chain holds five URLs, r1 to r5. From /r0 it is five redirects, and
// the fifth fails with "too many redirects". quick_agent leaves max_redirects as the agent sets it
// by default.
TEST(Http, FourRedirectsAreFollowedAndAFifthFails) {
    HttpServer srv;
    for (int i = 0; i < 5; ++i)
        srv.redirect("/r" + std::to_string(i), srv.url("/r" + std::to_string(i + 1)));
    srv.reply("/r5", 200, "end");
    auto agent = quick_agent();
    auto ok = agent.get(srv.url("/r1")); // r1..r4 redirect, r5 answers
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_EQ(ok->body, "end");
    EXPECT_EQ(ok->redirect_chain.size(), 5u);
    auto bad = agent.get(srv.url("/r0"));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().is(CoreError::Kind::Network));
    EXPECT_NE(bad.error().text.find("too many redirects"), std::string::npos);
}

// A 303 after POST makes the next request a GET with neither the body nor its Content-Type header,
// as the log of both requests shows.
TEST(Http, PostAnsweredWith303BecomesGetWithoutBody) {
    HttpServer srv;
    srv.redirect("/post", srv.url("/next"), 303);
    srv.reply("/next", 200, "ok");
    HttpRequest req;
    req.method = "POST";
    req.url = srv.url("/post");
    req.headers = {{"content-type", "application/json"}};
    req.body = R"({"a":1})";
    auto r = quick_agent().perform(req);
    ASSERT_TRUE(r);
    auto log = srv.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].method, "POST");
    EXPECT_EQ(log[0].body, R"({"a":1})");
    EXPECT_EQ(log[1].method, "GET");
    EXPECT_TRUE(log[1].body.empty());
    EXPECT_FALSE(log[1].has_header("content-type"));
}

// The agent accepts the generated certificate through ca_file, which the /ok fetch confirms first.
// So the later failure comes from the redirect rule, not the TLS setup. A redirect from https to
// plain http is refused with a Network error, and the plain server is never asked.
TEST(Http, HttpsToHttpRedirectIsRefused) {
    bm::test::TempDir tmp;
    auto cert = bm::test::make_test_cert(tmp.path());
    HttpServer tls("127.0.0.1", 0, HttpServer::Tls{cert.cert_file, cert.key_file});
    HttpServer plain;
    tls.redirect("/r", plain.url("/x"));
    tls.reply("/ok", 200, "secure");
    plain.reply("/x", 200, "plain");
    HttpAgentOptions o;
    o.ca_file = cert.cert_file;
    auto agent = quick_agent(o);
    auto ok = agent.get(tls.url("/ok"));
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_EQ(ok->body, "secure");

    HttpRequest req;
    req.url = tls.url("/r");
    req.headers = {{"x-access-token", "secret"}};
    auto r = agent.perform(req);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(CoreError::Kind::Network));
    EXPECT_NE(r.error().text.find("https to http"), std::string::npos) << r.error().text;
    EXPECT_EQ(plain.request_count(), 0u);
}

// The decision on one redirect reply, apart from the transfer: every case a
// hostile or careless server can send, and what the agent does with it.
TEST(Http, RedirectDecisionTable) {
    using Headers = bm::platform::HttpHeaders;
    // Each row calls follow_redirect directly with the hop being left, the reply status, the
    // Location already resolved, how many redirects came before, a limit of 4, and whether the
    // body is streamed. A row with error text must fail with exactly that Network text; otherwise
    // the returned hop must match. The redirect count is tested before the target's scheme.
    // Origin-bound header names match in any case and are reported lowercased. A scheme change on
    // the same host and port counts as another host.
    const Headers json_body{{"content-type", "application/json"}, {"content-length", "7"}};
    struct Row {
        const char* what;
        RedirectHop from;
        int status;
        std::optional<std::string_view> location; // as resolved by the transport
        int followed;
        bool streamed;
        std::string error; // empty: followed to `to`
        RedirectHop to{};
    };
    const std::string a = "http://127.0.0.1:8080/start";
    const std::string s = "https://127.0.0.1:8443/start";
    const Row rows[] = {
        {"no usable Location",
         {a, "GET", {}, false},
         302,
         std::nullopt,
         0,
         false,
         "redirect from 127.0.0.1:8080 without a usable location"},
        {"the last hop allowed",
         {a, "GET", {}, false},
         302,
         "http://127.0.0.1:8080/next",
         3,
         false,
         "",
         {"http://127.0.0.1:8080/next", "GET", {}, false}},
        {"one hop too many",
         {a, "GET", {}, false},
         302,
         "http://127.0.0.1:8080/next",
         4,
         false,
         "too many redirects (more than 4), last to 127.0.0.1:8080"},
        {"too many wins over an unusable target",
         {a, "GET", {}, false},
         302,
         "ftp://127.0.0.1/x",
         4,
         false,
         "too many redirects (more than 4), last to 127.0.0.1"},
        {"another scheme than http(s)",
         {a, "GET", {}, false},
         302,
         "ftp://127.0.0.1/x",
         0,
         false,
         "unsupported URL scheme: ftp"},
        {"https down to http",
         {s, "GET", {}, false},
         301,
         "http://127.0.0.1:8443/x",
         0,
         false,
         "refused redirect from https to http: 127.0.0.1:8443"},
        {"http up to https, nothing origin-bound",
         {a, "GET", {{"x-keep", "1"}}, false},
         302,
         "https://127.0.0.1:8443/x",
         0,
         false,
         "",
         {"https://127.0.0.1:8443/x", "GET", {{"x-keep", "1"}}, false}},
        {"http up to https with the token",
         {a, "GET", {{"X-Access-Token", "t"}}, false},
         302,
         "https://127.0.0.1:8080/x",
         0,
         false,
         "refused redirect to another host (127.0.0.1:8080): the request carries x-access-token"},
        {"another host with a cookie",
         {a, "GET", {{"Cookie", "c"}}, false},
         307,
         "http://127.0.0.2:8080/x",
         0,
         false,
         "refused redirect to another host (127.0.0.2:8080): the request carries cookie"},
        {"another port with credentials",
         {a, "GET", {{"authorization", "b"}}, false},
         302,
         "http://127.0.0.1:8081/x",
         0,
         false,
         "refused redirect to another host (127.0.0.1:8081): the request carries authorization"},
        {"another host, the body repeated",
         {a, "POST", json_body, true},
         307,
         "http://127.0.0.2:8080/x",
         0,
         false,
         "refused redirect to another host (127.0.0.2:8080): the request body is not sent there"},
        {"another host, the body dropped (303)",
         {a, "POST", json_body, true},
         303,
         "http://127.0.0.2:8080/x",
         0,
         false,
         "",
         {"http://127.0.0.2:8080/x", "GET", {}, false}},
        {"another host, the body dropped (302)",
         {a, "POST", json_body, true},
         302,
         "http://127.0.0.2:8080/x",
         0,
         false,
         "",
         {"http://127.0.0.2:8080/x", "GET", {}, false}},
        {"same origin, the body repeated",
         {a, "POST", json_body, true},
         308,
         "http://127.0.0.1:8080/x",
         0,
         false,
         "",
         {"http://127.0.0.1:8080/x", "POST", json_body, true}},
        {"same origin, a streamed body repeated",
         {a, "POST", json_body, true},
         307,
         "http://127.0.0.1:8080/x",
         0,
         true,
         "cannot send a streamed request body again for the redirect to 127.0.0.1:8080"},
        {"same origin, a streamed body dropped",
         {a, "POST", json_body, true},
         303,
         "http://127.0.0.1:8080/x",
         0,
         true,
         "",
         {"http://127.0.0.1:8080/x", "GET", {}, false}},
        {"PUT keeps its body on 302",
         {a, "PUT", json_body, true},
         302,
         "http://127.0.0.1:8080/x",
         0,
         false,
         "",
         {"http://127.0.0.1:8080/x", "PUT", json_body, true}},
        {"PUT becomes GET on 303",
         {a, "PUT", json_body, true},
         303,
         "http://127.0.0.1:8080/x",
         0,
         false,
         "",
         {"http://127.0.0.1:8080/x", "GET", {}, false}},
        {"HEAD stays HEAD on 303",
         {a, "HEAD", {}, false},
         303,
         "http://127.0.0.1:8080/x",
         0,
         false,
         "",
         {"http://127.0.0.1:8080/x", "HEAD", {}, false}},
    };
    // Turns headers into name/value pairs, so rows are compared by name, value and order.
    const auto pairs = [](const Headers& h) {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& x : h)
            out.emplace_back(x.name, x.value);
        return out;
    };
    for (const auto& row : rows) {
        // followed counts hops already taken: the row with 3 passes as the fourth hop, and the row
        // with 4 would be the fifth and fails against the limit of 4.
        auto got = bm::platform::follow_redirect(row.from, row.status, row.location, row.followed, 4, row.streamed);
        if (!row.error.empty()) {
            ASSERT_FALSE(got) << row.what;
            EXPECT_TRUE(got.error().is(CoreError::Kind::Network)) << row.what;
            EXPECT_EQ(got.error().text, row.error) << row.what;
            continue;
        }
        // A hop that drops the body also drops content-type and content-length, which is why those
        // rows expect empty headers. POST becomes GET on 302, while PUT keeps its method and body,
        // and HEAD stays HEAD even on 303.
        ASSERT_TRUE(got) << row.what << ": " << got.error().display();
        EXPECT_EQ(got->url, row.to.url) << row.what;
        EXPECT_EQ(got->method, row.to.method) << row.what;
        EXPECT_EQ(got->with_body, row.to.with_body) << row.what;
        EXPECT_EQ(pairs(got->headers), pairs(row.to.headers)) << row.what;
    }
}

// What the transport makes of the Location a server sends, before the
// decision above: relative forms resolve against the URL asked, a
// scheme-relative one can name another host, a redirect without a
// Location is the final reply, and an empty one ends the request.
TEST(Http, LocationFormsAsServersSendThem) {
    HttpServer a;
    HttpServer b("127.0.0.2", a.port());
    a.reply("/dir/x", 200, "x");
    a.reply("/top", 200, "top");
    b.reply("/far", 200, "far");
    a.redirect("/dir/rel", "x");
    a.redirect("/dir/up", "../top");
    a.redirect("/dir/abs", "/top");
    a.redirect("/dir/other", "//127.0.0.2:" + std::to_string(a.port()) + "/far");
    // A reply, not a redirect, so this 302 carries a body but no Location header.
    a.reply("/none", 302, "no location");
    a.redirect("/empty", "");
    struct Row {
        const char* path;
        bool token;
        std::string body_or_error; // the final body, or a piece of the error
        bool ok;
    };
    // "x" from /dir/rel resolves to /dir/x and "../top" from /dir/up to /top, against the
    // directory of the URL asked. The scheme-relative target is followed without a token and
    // refused with one.
    const Row rows[] = {
        {"/dir/rel", false, "x", true},
        {"/dir/up", false, "top", true},
        {"/dir/abs", false, "top", true},
        {"/dir/other", false, "far", true},
        {"/dir/other", true, "refused redirect to another host", false},
        {"/none", false, "no location", true},
        {"/empty", false, "redirect from 127.0.0.1:" + std::to_string(a.port()) + " without a usable location", false},
    };
    for (const auto& row : rows) {
        HttpRequest req;
        req.url = a.url(row.path);
        if (row.token) req.headers = {{"x-access-token", "secret"}};
        auto r = quick_agent().perform(req);
        ASSERT_EQ(r.has_value(), row.ok) << row.path << (r ? "" : " " + r.error().text);
        if (row.ok)
            EXPECT_EQ(r->body, row.body_or_error) << row.path;
        else
            EXPECT_NE(r.error().text.find(row.body_or_error), std::string::npos) << r.error().text;
    }
    // The 302 without Location comes back as the final reply with its own status, and redirected()
    // stays false since no hop was taken.
    auto none = quick_agent().get(a.url("/none"));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 302);
    EXPECT_FALSE(none->redirected());
}

TEST(Http, UntrustedCertificateFails) {
    // No ca_file is set, so the generated certificate is not accepted and the request fails with a
    // Network error.
    bm::test::TempDir tmp;
    auto cert = bm::test::make_test_cert(tmp.path());
    HttpServer tls("127.0.0.1", 0, HttpServer::Tls{cert.cert_file, cert.key_file});
    tls.reply("/ok", 200, "secure");
    auto r = quick_agent().get(tls.url("/ok")); // system store only
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(CoreError::Kind::Network));
}

// ---- name resolution hook --------------------------------------------------------

TEST(Http, ResolverPinsAMadeUpNameAndTriesAddressesInOrder) {
    HttpServer first("127.0.0.2");
    HttpServer second("127.0.0.3", first.port());
    first.reply("/who", 200, "two");
    second.reply("/who", 200, "three");
    std::vector<std::string> asked;
    std::vector<std::string> answer = {"127.0.0.3", "127.0.0.2"};
    HttpAgentOptions o;
    o.resolver = [&](std::string_view host, std::uint16_t port) -> bm::Result<std::vector<std::string>> {
        asked.push_back(std::string(host) + ":" + std::to_string(port));
        return answer;
    };
    auto r = quick_agent(o).get(first.url_as("dl.example.test", "/who"));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->body, "three");
    EXPECT_EQ(asked, (std::vector<std::string>{"dl.example.test:" + std::to_string(first.port())}));
    EXPECT_EQ(second.requests()[0].header("host"), "dl.example.test:" + std::to_string(first.port()));

    // A dead address first: the next one is tried.
    second.stop();
    answer = {"127.0.0.3", "127.0.0.2"};
    auto r2 = quick_agent(o).get(first.url_as("dl.example.test", "/who"));
    ASSERT_TRUE(r2) << r2.error().display();
    EXPECT_EQ(r2->body, "two");
}

// The error the resolver hook returns becomes the request's error, with its text unchanged.
TEST(Http, ResolverErrorFailsTheRequest) {
    HttpAgentOptions o;
    o.resolver = [](std::string_view, std::uint16_t) -> bm::Result<std::vector<std::string>> {
        return bm::fail(CoreError::network("no such host here"));
    };
    auto r = quick_agent(o).get("http://nowhere.example.test:1/");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "no such host here");
}

TEST(Http, PinnedNameStillChecksTheCertificateName) {
    // The certificate names only api.example.test, and the hook maps every name to 127.0.0.1. The
    // matching name succeeds. other.example.test reaches the same server but fails, because
    // pinning the address still leaves the certificate's name check in place.
    bm::test::TempDir tmp;
    auto cert = bm::test::make_test_cert(tmp.path(), {"api.example.test"}, {});
    HttpServer tls("127.0.0.1", 0, HttpServer::Tls{cert.cert_file, cert.key_file});
    tls.reply("/ok", 200, "secure");
    HttpAgentOptions o;
    o.ca_file = cert.cert_file;
    o.resolver = [](std::string_view, std::uint16_t) -> bm::Result<std::vector<std::string>> {
        return std::vector<std::string>{"127.0.0.1"};
    };
    auto agent = quick_agent(o);
    auto good = agent.get(tls.url_as("api.example.test", "/ok"));
    ASSERT_TRUE(good) << good.error().display();
    auto wrong = agent.get(tls.url_as("other.example.test", "/ok"));
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().is(CoreError::Kind::Network));
}

// ---- plain TCP -----------------------------------------------------------------

TEST(Net, TcpConnectAndRefusal) {
    // A connect to a listening port succeeds. Once the server stops, the same port refuses with
    // the system's "Connection refused" text, and is_connect_timeout does not count that as a
    // timeout.
    HttpServer srv;
    EXPECT_TRUE(bm::platform::tcp_connect("127.0.0.1", static_cast<std::uint16_t>(srv.port()), 2s));
    const auto port = static_cast<std::uint16_t>(srv.port());
    srv.stop();
    auto r = bm::platform::tcp_connect("127.0.0.1", port, 2s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Connection refused");
    EXPECT_FALSE(bm::platform::is_connect_timeout(r.error()));
}

// is_connect_timeout counts a Network error as a timeout when its text is "connection timed out"
// or the system's message for ETIMEDOUT. The same text under the Io kind does not count, so the
// kind is checked as well as the text.
TEST(Net, OurTimeOutAndTheSystemsAreOneTimeOut) {
    struct Row {
        bm::CoreError error;
        bool timeout;
    };
    const Row rows[] = {
        {bm::CoreError::network("connection timed out"), true},
        {bm::CoreError::network(std::generic_category().message(ETIMEDOUT)), true},
        {bm::CoreError::network("Connection refused"), false},
        {bm::CoreError::io("connection timed out"), false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(bm::platform::is_connect_timeout(row.error), row.timeout) << row.error.display();
}

// resolve_host returns a numeric address as itself, a single entry, and localhost yields at least
// one address. is_ip_literal accepts the IPv6 loopback form and rejects a name.
TEST(Net, ResolvesNumericAndLocalNames) {
    auto a = bm::platform::resolve_host("127.0.0.5", 80);
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, (std::vector<std::string>{"127.0.0.5"}));
    auto l = bm::platform::resolve_host("localhost", 80);
    ASSERT_TRUE(l) << l.error().display();
    EXPECT_FALSE(l->empty());
    EXPECT_TRUE(bm::platform::is_ip_literal("::1"));
    EXPECT_FALSE(bm::platform::is_ip_literal("localhost"));
}

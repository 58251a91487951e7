/*
 * Tests for the HTTP API client, each run against a local test server. Identity is process-wide:
 * the launcher version, the instance id and the game release and sync values set through free
 * functions go out as request headers. request_json applies the envelope rule, turning
 * `{"e":…,"d":…}` replies into data or a CoreError of kind Api, Network, Io or Json. send enforces
 * a reply size cap, replaces invalid UTF-8 and copes with hostile replies, and a token is never
 * sent to another host. The higher-level operations and the merge_object and normalize_login_code
 * helpers each have their own reading rules.
 */
#include "server/api.hpp"

#include <gtest/gtest.h>

#include "support/fresh_process.hpp"
#include "support/http_server.hpp"

using namespace std::chrono_literals;
using bm::ApiClient;
using bm::CoreError;
using bm::test::HttpServer;
using bm::test::RawServer;

namespace {

// Every test client gets a 5s connect timeout and an overall timeout that defaults to 20s, so a
// stalled server fails the test instead of hanging it. HostileRepliesEndWithinTheirLimits passes
// 2s to make the throttled reply run out of time.
ApiClient client_for(const std::string& base, std::chrono::milliseconds overall = 20s) {
    auto o = ApiClient::default_agent_options();
    o.connect_timeout = 5s;
    o.overall_timeout = overall;
    return ApiClient(base, o);
}

// A minimal version-2 manifest with one file and a 64-digit hash. GameFiles tests serve it from
// the unversioned route, and splice an "e" key into it to show that a manifest carrying an error
// key still reads as a manifest.
const char* kManifest = R"({"version":2,"release":"r1","files":[{"path":"a.pak","size":1,"sha256":")"
                        R"(aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}]})";

} // namespace

// The version reads "unknown" until it is set, and the user agent is built from the version and
// the instance. The first set_launcher_version wins. The instance id is stable within the process,
// and make_instance_id depends only on its two arguments.
TEST(Identity, InstanceIdAndUserAgent) {
    EXPECT_EQ(bm::client_identity().version, "unknown");
    EXPECT_EQ(bm::user_agent(), "BrightMere-Launcher/unknown (instance " + bm::client_identity().instance + ")");
    bm::set_launcher_version("26.1115.1");
    bm::set_launcher_version("9.9"); // the first value stays
    const auto id = bm::client_identity();
    EXPECT_EQ(id.version, "26.1115.1");
    // The id is exactly eight characters. find_first_not_of returning npos proves every one of
    // them is a lowercase hex digit.
    ASSERT_EQ(id.instance.size(), 8u);
    EXPECT_EQ(id.instance.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(bm::client_identity().instance, id.instance);
    // Checked with: printf '1234-0' | sha256sum (a clock before 1970 reads 0)
    EXPECT_EQ(bm::make_instance_id(1234, 0), "048bcd8b");
    // A nanosecond-scale clock value gives a different id from the zero-clock case, so the clock
    // argument takes part in the hash.
    EXPECT_EQ(bm::make_instance_id(1234, 1'700'000'000'123'456'789), "8edb7547");
}

// set_game_release keeps only letters, digits, '.', '_' and '-', so "v1.2 beta/€" becomes
// "v1.2beta". It then cuts the value to 40 characters, so 50 a's store 40. When nothing is left,
// as with "  // /" or no value at all, the release becomes nullopt.
TEST(Identity, GameReleaseIsSanitised) {
    const struct {
        std::optional<std::string> in;
        std::optional<std::string> stored;
    } cases[] = {
        {"v1.2 beta/\xe2\x82\xac", "v1.2beta"},
        {std::string(50, 'a'), std::string(40, 'a')},
        {"  // /", std::nullopt},
        {std::nullopt, std::nullopt},
        {"r_2024-01.3", "r_2024-01.3"},
    };
    // Each case overwrites the one before, so unlike the launcher version the release is not
    // first-write-wins.
    for (const auto& c : cases) {
        bm::set_game_release(std::optional<std::string_view>(c.in));
        EXPECT_EQ(bm::game_headers().release, c.stored) << c.in.value_or("(none)");
    }
}

// RawServer keeps the bytes as sent, so this checks the order of the headers and the case of their
// names. The client's own x- and accept headers are lower-case, while User-Agent and Content-Type
// keep their capitals.
TEST(ApiClient, HeadersOnTheWireInOrderAndLowerCase) {
    bm::set_launcher_version("26.1115.1");
    // The body `{"e":"NONE","d":null}` is exactly 21 bytes, matching Content-Length. Connection:
    // close means each request is answered on its own connection.
    RawServer raw(R"(HTTP/1.1 200 OK)"
                  "\r\nContent-Length: 21\r\nConnection: close\r\n\r\n"
                  R"({"e":"NONE","d":null})");
    // Trailing slashes are stripped from the base, so url("") with "//" appended reports as
    // url("").
    auto api = client_for(raw.url("") + "//");
    EXPECT_EQ(api.base(), raw.url(""));

    // This first GET goes out before any release or sync is set and carries neither a token nor a
    // body. Its header list therefore has no x-game-*, x-access-token or Content-Type line.
    ASSERT_TRUE(api.request_json("GET", "/auth/me", std::nullopt, std::nullopt));
    // These are set after the client was built, yet they appear on the second request. The client
    // therefore reads the game headers of its context when it sends, not when it is constructed.
    bm::set_game_release("r7");
    bm::set_game_sync("ok");
    ASSERT_TRUE(api.request_json("POST", "/auth/logout", std::string("tok"), bm::json::Value::object()));
    ASSERT_TRUE(raw.wait_for_requests(2));
    const auto id = bm::client_identity();

    // Keeps only the request line and the client's own headers. Others, such as Host or
    // Content-Length, are dropped, so the expected lists below pin only the order the client
    // controls.
    auto ours = [](const std::string& wire) {
        std::vector<std::string> out;
        for (const auto& l : bm::test::head_lines(wire))
            if (l.starts_with("accept:") || l.starts_with("x-") || l.starts_with("Content-Type") ||
                l.starts_with("User-Agent") || l.find(" HTTP/1.1") != std::string::npos)
                out.push_back(l);
        return out;
    };
    EXPECT_EQ(ours(raw.received()[0]),
              (std::vector<std::string>{
                  "GET /auth/me HTTP/1.1", "User-Agent: BrightMere-Launcher/26.1115.1 (instance " + id.instance + ")",
                  "accept: application/json", "x-launcher-version: 26.1115.1", "x-launcher-instance: " + id.instance}));
    // On the POST the token, release and sync headers follow the instance header, and Content-Type
    // comes last because only this request has a body.
    EXPECT_EQ(ours(raw.received()[1]),
              (std::vector<std::string>{"POST /auth/logout HTTP/1.1",
                                        "User-Agent: BrightMere-Launcher/26.1115.1 (instance " + id.instance + ")",
                                        "accept: application/json", "x-launcher-version: 26.1115.1",
                                        "x-launcher-instance: " + id.instance, "x-access-token: tok",
                                        "x-game-release: r7", "x-game-sync: ok", "Content-Type: application/json"}));
    const auto post = raw.received()[1]; // a copy: received() hands back a snapshot
    // An empty JSON object body is sent as "{}", found after the blank line that ends the head.
    EXPECT_EQ(post.substr(post.find("\r\n\r\n") + 4), "{}");
}

// A client at work on another thread (a device report, an upload) speaks
// for the run it was made in, whatever context is installed meanwhile.
TEST(ApiClient, SendsTheIdentityOfTheProcessContextItWasBuiltIn) {
    HttpServer srv;
    srv.reply("/auth/me", 200, R"({"e":"NONE","d":null})");
    bm::set_launcher_version("26.1115.1");
    bm::set_game_release("r7");
    const auto built_in = bm::client_identity();
    const auto api = client_for(srv.base());

    // Installs a new process context, which gets a new instance id (checked at the end of the
    // test). Setting 9.9 succeeds only because the new context has no version yet.
    bm::test::fresh_process_context();
    bm::set_launcher_version("9.9");
    // Although the installed context now says 9.9, the request sends 26.1115.1, the instance and
    // the release r7 from the context the client was built in.
    ASSERT_TRUE(api.request_json("GET", "/auth/me", std::nullopt, std::nullopt));
    const auto sent = srv.requests().back();
    EXPECT_EQ(sent.header("x-launcher-version"), "26.1115.1");
    EXPECT_EQ(sent.header("x-launcher-instance"), built_in.instance);
    EXPECT_EQ(sent.header("x-game-release"), "r7");
    EXPECT_NE(bm::client_identity().instance, built_in.instance);
}

// A reply succeeds only when "e" is exactly the string "NONE". The data is then "d", or null if
// "d" is absent. Any other reply is an Api error: its text is the "e" string, or "UNKNOWN" when
// "e" is missing or not a string or the reply is not an object, and its detail is "d" dumped as
// compact JSON, or "null". The HTTP status plays no part, so 404 with an envelope is still Api.
// The "e" match is case-sensitive, so "none" fails. Non-JSON is a Network error with a preview.
TEST(ApiClient, EnvelopeRule) {
    struct Case {
        const char* reply;
        int status;
        std::optional<std::string> data; // compact JSON on success
        CoreError::Kind kind;
        std::string text, detail;
    };
    // The page runs well past 160 characters, so the expected text shows the preview cut at
    // exactly 160.
    const std::string html = "<html><head><title>502 Bad Gateway</title></head><body>" + std::string(300, 'x');
    const Case cases[] = {
        {R"({"e":"NONE"})", 200, "null", {}, "", ""},
        {R"({"e":"NONE","d":{"a":1}})", 200, R"({"a":1})", {}, "", ""},
        {R"({"e":"AUTH","d":{"why":"expired"}})", 200, {}, CoreError::Kind::Api, "AUTH", R"({"why":"expired"})"},
        {R"({"e":"NOT_FOUND","d":null})", 404, {}, CoreError::Kind::Api, "NOT_FOUND", "null"},
        {R"({"e":7,"d":1})", 200, {}, CoreError::Kind::Api, "UNKNOWN", "1"},
        {R"({"d":{"x":true}})", 200, {}, CoreError::Kind::Api, "UNKNOWN", R"({"x":true})"},
        {R"([1,2])", 200, {}, CoreError::Kind::Api, "UNKNOWN", "null"},
        {R"(42)", 200, {}, CoreError::Kind::Api, "UNKNOWN", "null"},
        {R"({"e":"none"})", 200, {}, CoreError::Kind::Api, "none", "null"},
        {html.c_str(), 502, {}, CoreError::Kind::Network, "non-JSON response: " + html.substr(0, 160), ""},
    };
    HttpServer srv;
    auto api = client_for(srv.base());
    // One server and client serve every case; each reply call replaces the reply for the route
    // before its request.
    for (const auto& c : cases) {
        srv.reply("/x", c.status, c.reply);
        auto r = api.request_json("GET", "/x", std::nullopt, std::nullopt);
        if (c.data) {
            ASSERT_TRUE(r) << c.reply << " -> " << r.error().display();
            EXPECT_EQ(bm::json::dump(*r), *c.data) << c.reply;
        } else {
            ASSERT_FALSE(r) << c.reply;
            EXPECT_EQ(r.error().kind, c.kind) << c.reply;
            EXPECT_EQ(r.error().text, c.text) << c.reply;
            EXPECT_EQ(r.error().detail, c.detail) << c.reply;
        }
    }
    // The keys arrive as b then a, but display prints them sorted, which shows the detail is
    // dumped in key order, not arrival order.
    srv.reply("/x", 200, R"({"e":"AUTH","d":{"b":2,"a":[1]}})");
    auto r = api.request_json("GET", "/x", std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), R"(api error AUTH: {"a":[1],"b":2})");
}

// The preview is cut by characters. Each of the 200 repeated characters takes 3 bytes, so 160
// characters come to 480 bytes and the cut never splits a character. The trailing 0xff byte lies
// past the preview.
TEST(ApiClient, NonJsonPreviewCountsCharactersNotBytes) {
    HttpServer srv;
    std::string text;
    for (int i = 0; i < 200; ++i)
        text += "\xe4\xb8\xad"; // 中
    srv.reply("/x", 200, text + "\xff", "text/plain");
    auto r = client_for(srv.base()).request_json("GET", "/x", std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "non-JSON response: " + text.substr(0, 160 * 3));
}

TEST(ApiClient, ReplyCapIsExactAndInvalidUtf8IsReplaced) {
    HttpServer srv;
    // The cap is 10,485,760 bytes, which is 10 × 1024 × 1024.
    constexpr std::size_t cap = 10'485'760;
    srv.file("/exact", std::string(cap, 'x'));
    srv.file("/over", std::string(cap + 1, 'x'));
    srv.reply("/bad", 200, "a\xffz", "text/plain");
    auto api = client_for(srv.base());
    // A body of exactly the cap is returned whole, while one byte more fails with an Io error, so
    // the limit is inclusive.
    auto ok = api.send("GET", "/exact", std::nullopt, std::nullopt);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->size(), cap);
    auto over = api.send("GET", "/over", std::nullopt, std::nullopt);
    ASSERT_FALSE(over);
    EXPECT_TRUE(over.error().is(CoreError::Kind::Io));
    // send returns the body as text with the invalid byte replaced by EF BF BD, the UTF-8 encoding
    // of U+FFFD, while the bytes around it stay.
    EXPECT_EQ(*api.send("GET", "/bad", std::nullopt, std::nullopt), "a\xef\xbf\xbdz");
}

// A refused connection fails as Network, and display prefixes that kind with "network: ".
TEST(ApiClient, TransportFailureIsNetwork) {
    auto r = client_for(bm::test::closed_port_base()).send("GET", "/x", std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(CoreError::Kind::Network));
    EXPECT_TRUE(r.error().display().starts_with("network: "));
}

// auth_me follows a redirect on the same server, and both requests carry the token. The next
// redirect points to another host and is not followed, so the result is a Network error and never
// the foreign AUTH reply.
TEST(ApiClient, ARequestWithItsTokenNeverLeavesTheServer) {
    HttpServer api_srv;
    // Same port on a different loopback address, so the redirect target differs from the API
    // server only by host.
    HttpServer other("127.0.0.2", api_srv.port());
    api_srv.redirect("/auth/me", api_srv.url("/auth/me2"));
    api_srv.redirect("/auth/me2", other.url("/elsewhere"));
    // A foreign "AUTH" must never read as the server refusing the token.
    other.reply("/elsewhere", 200, R"({"e":"AUTH","d":null})");
    auto user = client_for(api_srv.base()).auth_me(std::string("secret"));
    ASSERT_FALSE(user);
    EXPECT_TRUE(user.error().is(CoreError::Kind::Network)) << user.error().display();
    auto first = api_srv.requests();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].header("x-access-token"), "secret");
    EXPECT_EQ(first[1].header("x-access-token"), "secret");
    EXPECT_EQ(other.request_count(), 0u);
}

// A token with CR LF is refused before anything is sent: the result is Network and the server sees
// no request, so the line break can never split the header into a new one.
TEST(ApiClient, TokenWithALineBreakIsNeverSent) {
    HttpServer srv;
    srv.reply("/auth/me", 200, R"({"e":"NONE","d":null})");
    auto r = client_for(srv.base()).auth_me(std::string("abc\r\nx-evil: 1"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(CoreError::Kind::Network));
    EXPECT_EQ(srv.request_count(), 0u);
}

// Each hostile reply must end with an error. A bodiless endless stream hits the size cap, which
// has its own message. A 100-byte body throttled to 10 bytes a second needs about 10s and meets
// the 2s overall limit. A 100,000-deep array fails as non-JSON with a preview. A connection closed
// after 1000 bytes fails as Io and is not reported as bad JSON.
TEST(ApiClient, HostileRepliesEndWithinTheirLimits) {
    HttpServer srv;
    srv.file("/endless", "", {{.endless = true}});
    srv.file("/slow", std::string(100, 'x'), {{.throttle_bps = 10}});
    srv.reply("/deep", 200, std::string(100'000, '[') + std::string(100'000, ']'));
    srv.file("/cut", R"({"e":"NONE","d":")" + std::string(50'000, 'a') + "\"}", {{.close_after = 1000}});
    // Only the slow reply meets the short time limit; the others end by
    // their content alone, however slowly a busy machine serves them.
    auto api = client_for(srv.base());

    auto endless = api.send("GET", "/endless", std::nullopt, std::nullopt);
    ASSERT_FALSE(endless);
    EXPECT_TRUE(endless.error().is(CoreError::Kind::Io)) << endless.error().display();
    EXPECT_EQ(endless.error().text, "reply body is longer than 10485760 bytes");

    auto slow = client_for(srv.base(), 2s).send("GET", "/slow", std::nullopt, std::nullopt);
    ASSERT_FALSE(slow);
    EXPECT_TRUE(slow.error().is(CoreError::Kind::Io)) << slow.error().display(); // cut off while reading

    auto deep = api.request_json("GET", "/deep", std::nullopt, std::nullopt);
    ASSERT_FALSE(deep);
    EXPECT_TRUE(deep.error().text.starts_with("non-JSON response: [[[")) << deep.error().text;

    auto cut = api.request_json("GET", "/cut", std::nullopt, std::nullopt);
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().is(CoreError::Kind::Io)) << cut.error().display();
}

// ---- operations ------------------------------------------------------------------

TEST(ApiOps, GameFilesFallsBackOnceOnNotFound) {
    // v2 is the reply of the versioned route, and fallback says whether a second, unversioned
    // request is expected.
    struct Case {
        std::string v2;
        bool fallback;
        bool ok;
        CoreError::Kind kind;
        std::string code;
    };
    // Only NOT_FOUND triggers the single retry, whose reply here is kManifest. BUSY, and even a
    // bare NONE with no manifest, are Api errors with that code. A manifest with an "e" key is
    // read as a manifest. Text that does not parse is Json, and a "../x" path is UnsafePath.
    const Case cases[] = {
        {R"({"e":"NOT_FOUND","d":null})", true, true, {}, ""},
        {R"({"e":"BUSY","d":null})", false, false, CoreError::Kind::Api, "BUSY"},
        {R"({"e":"NONE"})", false, false, CoreError::Kind::Api, "NONE"},
        {kManifest, false, true, {}, ""},
        {std::string(kManifest).insert(1, R"("e":"NOT_FOUND",)"), false, true, {}, ""},
        {"not json", false, false, CoreError::Kind::Json, ""},
        {R"({"version":2,"files":[{"path":"../x","size":1,"sha256":"aa"}]})", false, false, CoreError::Kind::UnsafePath,
         ""},
    };
    for (const auto& c : cases) {
        // A fresh server per case keeps the request log to that case's requests alone.
        HttpServer srv;
        // The handler tells the two routes apart by the v parameter: versioned requests get the
        // case reply and unversioned ones get kManifest.
        srv.route("GET", "/launcher/api/game-files", [&](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.has_param("v") ? c.v2 : std::string(kManifest), "application/json");
        });
        auto m = client_for(srv.base()).game_files();
        EXPECT_EQ(m.has_value(), c.ok) << c.v2;
        if (!c.ok) {
            EXPECT_EQ(m.error().kind, c.kind) << c.v2 << " -> " << m.error().display();
            if (!c.code.empty()) {
                EXPECT_EQ(m.error().text, c.code);
            }
        }
        auto log = srv.requests();
        ASSERT_EQ(log.size(), c.fallback ? 2u : 1u) << c.v2;
        EXPECT_EQ(log[0].target, "/launcher/api/game-files?v=2");
        if (c.fallback) {
            EXPECT_EQ(log[1].target, "/launcher/api/game-files");
        }
    }
}

// Both routes get the same 404 NOT_FOUND, since reply matches the path alone. game_files stops
// after two requests and returns the second reply's error, so the fallback is tried only once.
TEST(ApiOps, GameFilesFallbackResultIsFinal) {
    HttpServer srv;
    srv.reply("/launcher/api/game-files", 404, R"({"e":"NOT_FOUND","d":"gone"})");
    auto m = client_for(srv.base()).game_files();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().display(), R"(api error NOT_FOUND: "gone")");
    EXPECT_EQ(srv.request_count(), 2u);
}

// api_news returns the body unchanged when it is an array or an object with news. An envelope
// without news is an Api error, even with "NONE". hosts_config defaults a missing ip to "" and
// reads an object with an ip even when it has "e". An envelope without an ip is Api, a null ip is
// Json, and non-JSON is Network. server_status treats an envelope as a bad status, quoting the
// whole body, and rejects duplicate keys.
TEST(ApiOps, NewsHostsAndStatusReadingRules) {
    HttpServer srv;
    auto api = client_for(srv.base());
    const std::string env = R"({"e":"MAINT","d":{"m":1}})";

    srv.reply("/launcher/api/news", 200, R"({"e":"NONE","news":[1]})");
    EXPECT_EQ(*bm::api_news(api), R"({"e":"NONE","news":[1]})");
    srv.reply("/launcher/api/news", 200, R"([{"t":"x"}])");
    EXPECT_EQ(*bm::api_news(api), R"([{"t":"x"}])");
    srv.reply("/launcher/api/news", 200, R"({"e":"NONE"})");
    EXPECT_EQ(bm::api_news(api).error().display(), "api error NONE: null");
    srv.reply("/launcher/api/news", 200, "<html>");
    EXPECT_EQ(bm::api_news(api).error().display(), "network: bad news response: <html>");

    srv.reply("/launcher/api/hosts", 200, R"({"domains":["a.example"]})");
    auto h = api.hosts_config();
    ASSERT_TRUE(h);
    EXPECT_EQ(h->ip, "");
    EXPECT_EQ(h->domains, std::vector<std::string>{"a.example"});
    srv.reply("/launcher/api/hosts", 200, R"({"e":"X","ip":"1.2.3.4"})");
    EXPECT_EQ(api.hosts_config()->ip, "1.2.3.4");
    srv.reply("/launcher/api/hosts", 200, env);
    EXPECT_EQ(api.hosts_config().error().display(), R"(api error MAINT: {"m":1})");
    srv.reply("/launcher/api/hosts", 200, R"({"ip":null})");
    EXPECT_TRUE(api.hosts_config().error().is(CoreError::Kind::Json));
    srv.reply("/launcher/api/hosts", 200, "nope");
    EXPECT_EQ(api.hosts_config().error().display(), "network: bad hosts response: nope");

    srv.reply("/launcher/api/status", 200, R"({"ok":true,"players_online":12,"service":{"state":"notice"}})");
    auto s = api.server_status();
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(s->players_online, 12u);
    EXPECT_EQ(s->service->state, "notice");
    srv.reply("/launcher/api/status", 200, env);
    EXPECT_EQ(api.server_status().error().display(), "network: bad status response: " + env);
    srv.reply("/launcher/api/status", 200, R"({"ok":true,"ok":false})");
    // Duplicate keys reject a status reply, whereas service_state in RecordsFromData takes the
    // last duplicate.
    EXPECT_TRUE(api.server_status().error().text.starts_with("bad status response: "));
}

// game_ticket POSTs "{}" with the token and needs d.cl_ticket to be a string. A missing ticket, a
// null or a number, or a null d, all end as the same Network error.
TEST(ApiOps, TicketNeedsAStringTicket) {
    HttpServer srv;
    auto api = client_for(srv.base());
    srv.reply("/auth/cl-ticket", 200, R"({"e":"NONE","d":{"cl_ticket":"T1"}})");
    EXPECT_EQ(*api.game_ticket(std::string("tok")), "T1");
    for (const char* reply : {R"({"e":"NONE","d":{}})", R"({"e":"NONE","d":{"cl_ticket":null}})",
                              R"({"e":"NONE","d":{"cl_ticket":5}})", R"({"e":"NONE","d":null})"}) {
        srv.reply("/auth/cl-ticket", 200, reply);
        auto t = api.game_ticket(std::string("tok"));
        ASSERT_FALSE(t) << reply;
        EXPECT_EQ(t.error().display(), "network: no cl_ticket in response") << reply;
    }
    EXPECT_EQ(srv.requests().back().method, "POST");
    EXPECT_EQ(srv.requests().back().body, "{}");
    EXPECT_EQ(srv.requests().back().header("x-access-token"), "tok");
}

// launch_config reads d into a LaunchConfig, and a null d is a Json error naming that type. With
// two "version" keys service_state keeps the last, 2. register_device ignores the reply data and
// sends its body unchanged. api_logout passes the server's code through as the error text.
TEST(ApiOps, RecordsFromData) {
    HttpServer srv;
    auto api = client_for(srv.base());
    srv.reply("/launcher/api/launch-config", 200, R"({"e":"NONE","d":{"executable":"Game.exe","args":["-a"]}})");
    auto lc = api.launch_config(std::string("t"));
    ASSERT_TRUE(lc);
    EXPECT_EQ(lc->executable, "Game.exe");
    srv.reply("/launcher/api/launch-config", 200, R"({"e":"NONE","d":null})");
    auto bad = api.launch_config(std::string("t"));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().is(CoreError::Kind::Json));
    EXPECT_NE(bad.error().text.find("LaunchConfig"), std::string::npos) << bad.error().text;

    srv.reply("/launcher/api/service", 200, R"({"e":"NONE","d":{"version":1,"version":2}})");
    EXPECT_EQ(api.service_state(std::string("t"))->version, 2);
    srv.reply("/auth/device", 200, R"({"e":"NONE","d":{"ignored":true}})");
    EXPECT_TRUE(api.register_device(std::string("t"), bm::json::parse(R"({"device_fp":{"cpu":"x"}})").value()));
    EXPECT_EQ(srv.requests().back().body, R"({"device_fp":{"cpu":"x"}})");
    srv.reply("/auth/logout", 200, R"({"e":"AUTH"})");
    EXPECT_EQ(bm::api_logout(api, std::string("t")).error().text, "AUTH");
}

TEST(ApiOps, RedeemSendsSortedBodyWithoutToken) {
    HttpServer srv;
    srv.reply("/auth/kook-bot/redeem", 200,
              R"({"e":"NONE","d":{"token":"S","expires_at":9,"user":{"id":"1","username":"u","nickname":"n"}}})");
    auto api = client_for(srv.base());
    // The code is merged with the extra object into one body. The result is sent with keys sorted,
    // without a token and as JSON.
    auto s = bm::api_kook_redeem(api, "ABCD2345", bm::json::parse(R"({"device_fp_err":"timeout"})").value());
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(s->token, "S");
    const auto req = srv.requests().back();
    EXPECT_EQ(req.body, R"({"code":"ABCD2345","device_fp_err":"timeout"})");
    EXPECT_FALSE(req.has_header("x-access-token"));
    EXPECT_EQ(req.header("content-type"), "application/json");
}

// post_dl_probe succeeds even on a 500 HTML reply, sends its object with keys sorted and sends no
// token.
TEST(ApiOps, ProbeUploadIgnoresTheReply) {
    HttpServer srv;
    srv.reply("/launcher/api/dl-probe", 500, "<html>oops</html>", "text/html");
    auto api = client_for(srv.base());
    EXPECT_TRUE(api.post_dl_probe(bm::json::parse(R"({"b":1,"a":2})").value()));
    EXPECT_EQ(srv.requests().back().body, R"({"a":2,"b":1})");
    EXPECT_FALSE(srv.requests().back().has_header("x-access-token"));
}

// Keys of the extra object are added to the base, and a key present in both takes the extra value.
// An extra that is missing or not an object leaves the base unchanged, as does a base that is not
// an object.
TEST(ApiOps, MergeObject) {
    using bm::json::parse;
    const struct {
        const char* base;
        std::optional<std::string> extra;
        const char* out;
    } cases[] = {
        {R"({"code":"A"})", R"({"device_fp":{"x":1}})", R"({"code":"A","device_fp":{"x":1}})"},
        {R"({"code":"A"})", R"({"code":"B"})", R"({"code":"B"})"},
        {R"({"code":"A"})", R"([1])", R"({"code":"A"})"},
        {R"({"code":"A"})", std::nullopt, R"({"code":"A"})"},
        {R"([1])", R"({"a":1})", R"([1])"},
    };
    for (const auto& c : cases) {
        std::optional<bm::json::Value> extra;
        if (c.extra) extra = *parse(*c.extra);
        EXPECT_EQ(bm::json::dump(bm::merge_object(*parse(c.base), extra)), c.out);
    }
}

// Whitespace is removed anywhere in the code, including ideographic, no-break and line-separator
// spaces, and ASCII letters are uppercased. The result must be exactly eight characters without 1,
// I, L or O. Full-width forms are not folded and invalid UTF-8 is refused. The length limit counts
// raw bytes before trimming: 124+8+124 = 256 bytes pass, one more space fails.
TEST(ApiOps, NormalizeLoginCode) {
    const struct {
        std::string in;
        std::optional<std::string> out;
    } cases[] = {
        {"  abcd 2345 ", "ABCD2345"},
        {"\tAB\u3000CD\u00a023\n45\u2028", "ABCD2345"},
        {"ABCD2341", std::nullopt},
        {"ABCI2345", std::nullopt},
        {"ABCL2345", std::nullopt},
        {"ABCO2345", std::nullopt},
        {"ABCD23456", std::nullopt},
        {"ABC2345", std::nullopt},
        {"ABCD234\xef\xbc\xa1", std::nullopt}, // full-width A
        {"\xef\xbd\x81\xef\xbd\x82 cd\xe3\x80\x80\xef\xbc\x92"
         "345",
         std::nullopt},                        // full-width a, b and 2
        {"ABCD234\xef\xbc\xa9", std::nullopt}, // full-width I
        {"ABCD234\xc3", std::nullopt},         // invalid UTF-8
        {std::string(124, ' ') + "ABCD2345" + std::string(124, ' '), "ABCD2345"},
        {std::string(125, ' ') + "ABCD2345" + std::string(124, ' '), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bm::normalize_login_code(c.in), c.out) << c.in;
}

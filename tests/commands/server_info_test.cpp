// News and links: what the page receives from the server, and which links
// reach the system's opener.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <memory>

#include "app_state.hpp"
#include "server/tokenstore.hpp"
#include "services/context.hpp"
#include "support/command_harness.hpp"
#include "support/http_server.hpp"
#include "support/log_lines.hpp"

namespace bm {
namespace {

using nlohmann::json;

class ServerInfo : public ::testing::Test {
  protected:
    void SetUp() override {
        state->config.server = server.base();
        state->token_store = store;
        app.manage(state);
    }

    std::string run(const std::string& name, json args = json::object()) {
        auto answer = test::call_command(app, name, std::move(args));
        return answer ? *answer : "ERR " + answer.error();
    }

    // The `service` member of a NetStatus answer, or "down" when not ok.
    std::string service_title() {
        const auto answer = json::parse(run("net_status"));
        if (!answer.value("ok", false)) return "down";
        return answer["service"].is_null() ? "none" : answer["service"]["title"].get<std::string>();
    }

    test::HttpServer server;
    std::shared_ptr<MemoryTokenStore> store = std::make_shared<MemoryTokenStore>();
    std::shared_ptr<test::RecordingDesktop> desktop = std::make_shared<test::RecordingDesktop>();
    shell::AppHandle app = shell::AppHandle::headless(desktop);
    std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>();
};

// Each reply the news command gets must pass through as JSON text or end as one "ERR" string: an
// error envelope, an HTML gateway page, an oversized body and an unreachable server.
TEST_F(ServerInfo, NewsPassThroughOrFailWithTheirText) {
    // Members the client does not know, such as "extra", are kept rather than stripped.
    server.reply("/launcher/api/news", 200, R"({"news":[{"title":"Patch","extra":1}],"links":[]})");
    EXPECT_EQ(json::parse(run("news")), json::parse(R"({"news":[{"title":"Patch","extra":1}],"links":[]})"));

    // An {"e","d"} envelope becomes "ERR <e>: <d>", with d written back as compact JSON.
    server.reply("/launcher/api/news", 200, R"({"e":"MAINT","d":{"until":5}})");
    EXPECT_EQ(run("news"), R"(ERR MAINT: {"until":5})");

    server.reply("/launcher/api/news", 502, "<html>bad gateway</html>", "text/html");
    const auto html = run("news");
    EXPECT_TRUE(html.starts_with("ERR network: ")) << html;

    // The body is 10 MiB plus one byte, so it is refused as an io error, and the message must stay
    // under 400 characters rather than carry the body.
    server.reply("/launcher/api/news", 200, std::string(10 * 1024 * 1024 + 1, ' '));
    const auto huge = run("news");
    EXPECT_TRUE(huge.starts_with("ERR io: ")) << huge.substr(0, 200);
    EXPECT_LT(huge.size(), 400u);

    // The config is shared with the app, so changing the server here takes effect on the next
    // command.
    state->config.server = test::closed_port_base();
    const auto down = run("news");
    EXPECT_TRUE(down.starts_with("ERR network: ")) << down;
}

// The page gets the server's own text, only the white space between tokens
// dropped: no number, order or repeated member is changed on the way.
TEST_F(ServerInfo, NewsReachThePageAsTheServerWroteThem) {
    // Each row pairs a served body with the exact text the page must get: a number wider than 64
    // bits, keys out of order and a repeated "a", 1e400, -0.10E-2, unicode escapes and a top-level
    // array all come through as written.
    const std::pair<std::string, std::string> rows[] = {
        {"{ \"news\" : [ {\"id\": 18446744073709551616123, \"b\":1, \"a\":2, \"a\":3} ],\n  \"links\": [] }\n",
         R"({"news":[{"id":18446744073709551616123,"b":1,"a":2,"a":3}],"links":[]})"},
        {R"({"news":[],"w":1e400,"x":-0.10E-2,"s":"a  b\u00e9\n\ud83d\ude00"})",
         R"({"news":[],"w":1e400,"x":-0.10E-2,"s":"a  b\u00e9\n\ud83d\ude00"})"},
        {"\t[ \"\xE6\x96\xB0\" , true,false , null ]", "[\"\xE6\x96\xB0\",true,false,null]"},
    };
    for (const auto& [body, sent] : rows) {
        server.reply("/launcher/api/news", 200, body);
        EXPECT_EQ(run("news"), sent);
    }
    // Each body is invalid JSON or too deep: a trailing comma, a second value after the first, a
    // leading zero, a lone high surrogate, an exponent with no digits, and arrays nested 200 deep.
    const std::string not_json[] = {R"({"news":[1,]})", R"({"news":1} 2)",
                                    R"({"news":01})",   R"({"s":"\ud800"})",
                                    R"({"news":[1e]})", std::string(200, '[') + std::string(200, ']')};
    for (const auto& body : not_json) {
        server.reply("/launcher/api/news", 200, body);
        EXPECT_TRUE(run("news").starts_with("ERR network: bad news response: ")) << body;
    }
}

// A public status with 12 players and a service notice titled "public", which a token's own answer
// may replace.
const char* kStatus = R"({"ok":true,"players_online":12,"service":{"state":"open","title":"public"}})";

// Even with nothing reached, the answer keeps every member, with zero players and null for the
// round trip and the service.
TEST_F(ServerInfo, NetStatusOfAnUnreachableServerIsUnknown) {
    state->config.server = test::closed_port_base();
    EXPECT_EQ(run("net_status"), R"({"ok":false,"players_online":0,"rtt_ms":null,"service":null})");
}

// The service endpoint is asked only when a token is stored and the public status carries a notice
// to replace.
TEST_F(ServerInfo, NetStatusAsksForTheOwnServiceStateOnlyWhenItMayHelp) {
    server.reply("/launcher/api/status", 200, kStatus);
    server.reply("/launcher/api/service", 200, R"({"e":"NONE","d":{"state":"open","title":"own"}})");
    const auto answer = json::parse(run("net_status"));
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["players_online"], 12);
    EXPECT_TRUE(answer["rtt_ms"].is_number_unsigned());
    EXPECT_EQ(answer["service"]["title"], "public"); // no token: public notice, no request
    EXPECT_EQ(server.request_count("/launcher/api/service"), 0u);

    // The stored token is sent in the x-access-token header of the service request.
    ASSERT_TRUE(store->set("tok-1"));
    EXPECT_EQ(service_title(), "own");
    EXPECT_EQ(server.requests().back().header("x-access-token").value_or(""), "tok-1");

    // With no "service" in the status, the count stays at the 1 request made just above.
    server.reply("/launcher/api/status", 200, R"({"ok":true})");
    EXPECT_EQ(service_title(), "none"); // no public notice: nothing asked
    EXPECT_EQ(server.request_count("/launcher/api/service"), 1u);
}

// A BUSY refusal is asked again on each call, an AUTH refusal is asked and logged once per token,
// and storing a new token lifts that hold.
TEST_F(ServerInfo, ARefusedTokenIsAskedOnceUntilTheNextLogin) {
    server.reply("/launcher/api/status", 200, kStatus);
    server.reply("/launcher/api/service", 200, R"({"e":"BUSY","d":null})");
    ASSERT_TRUE(store->set("tok-1"));
    // A refused request falls back to the public notice instead of failing the command.
    EXPECT_EQ(service_title(), "public"); // other refusals: asked again next time
    EXPECT_EQ(service_title(), "public");
    EXPECT_EQ(server.request_count("/launcher/api/service"), 2u);

    server.reply("/launcher/api/service", 200, R"({"e":"AUTH","d":null})");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(service_title(), "public");
    // Two BUSY requests plus only the first of the three AUTH calls make 3.
    EXPECT_EQ(server.request_count("/launcher/api/service"), 3u);
    EXPECT_EQ(test::logged_lines_with("launcher/api/service: AUTH").size(), 1u);

    // The new token brings the count from 3 to 4, and the answer is still the public notice
    // because the server still says AUTH.
    ASSERT_TRUE(store->set("tok-2")); // a new login is asked again
    EXPECT_EQ(service_title(), "public");
    EXPECT_EQ(server.request_count("/launcher/api/service"), 4u);
}

// Every reply without a usable relay address gives "null", and so do an error envelope, a gateway
// page, an oversized body and an unreachable server; none of these writes a log line or a "relay"
// context section.
TEST_F(ServerInfo, NoRelayAddressIsNoCheck) {
    const std::vector<std::pair<std::string, int>> replies{
        {R"({"domains":["a.calderine.cn"]})", 200},
        {R"({"ip":"","domains":[]})", 200},
        {R"({"e":"MAINT","d":null})", 200},
        {"<html>bad gateway</html>", 502},
        {std::string(10 * 1024 * 1024 + 1, 'x'), 200},
    };
    for (const auto& [body, status] : replies) {
        server.reply("/launcher/api/hosts", status, body);
        EXPECT_EQ(run("relay_check"), "null") << body.substr(0, 40);
    }
    state->config.server = test::closed_port_base();
    EXPECT_EQ(run("relay_check"), "null");
    EXPECT_TRUE(test::logged_lines_with("relay check").empty());
    EXPECT_FALSE(context_snapshot().contains("relay"));
}

// The client's own time-out bounds a server that takes the request and never
// answers.
TEST_F(ServerInfo, ASilentServerGivesNoRelayCheckAfterTheClientsTimeOut) {
    // The silent server takes the connection but never answers; with a 45 s budget for the call,
    // an answer within 40 s shows that the client's own time-out ended the wait.
    test::SilentServer silent;
    state->config.server = silent.base();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(test::call_command(app, "relay_check", json::object(), std::chrono::seconds(45)), "null");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(40));
    silent.close();
}

// A listener on each of `ports` at `address`, or none where binding them is
// refused (the tests run as root; a system that refuses skips).
std::vector<std::unique_ptr<test::HttpServer>> relay_listeners(const std::string& address,
                                                               std::initializer_list<int> ports) {
    // All or nothing: the first port that cannot be bound returns an empty list, and the listeners
    // already opened close as `out` is destroyed.
    std::vector<std::unique_ptr<test::HttpServer>> out;
    for (const int port : ports) {
        try {
            out.push_back(std::make_unique<test::HttpServer>(address, port));
        } catch (const std::exception&) {
            return {};
        }
    }
    return out;
}

TEST_F(ServerInfo, RelayCheckTimesEachPortAndRecordsIt) {
    const auto listeners = relay_listeners("127.62.0.1", {443, 80});
    if (listeners.empty()) GTEST_SKIP() << "binding ports 443 and 80 is refused here";
    server.reply("/launcher/api/hosts", 200, R"({"ip":"127.62.0.1","domains":[]})");
    const auto started = std::chrono::steady_clock::now();
    const auto answer = json::parse(run("relay_check"));
    // Port 8080 has no listener, and the 3 s bound shows that a refused connection is reported at
    // once instead of waiting out a time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3)) << "a closed port costs nothing";
    EXPECT_EQ(answer["ip"], "127.62.0.1");
    ASSERT_TRUE(answer["tcp_443"].is_number_unsigned()) << answer;
    ASSERT_TRUE(answer["tcp_80"].is_number_unsigned()) << answer;
    EXPECT_TRUE(answer["tcp_8080"].is_null()) << answer;

    // One log line carries the measured times in port order, 443, 80 and then 8080, with FAIL for
    // the port that did not connect.
    EXPECT_EQ(test::logged_lines_with(fmt::format("relay check 127.62.0.1: 443={}ms 80={}ms 8080=FAIL",
                                                  answer["tcp_443"].get<std::uint64_t>(),
                                                  answer["tcp_80"].get<std::uint64_t>()))
                  .size(),
              1u);
    // The context section mirrors the answer with "_ms" keys, plus an "at" member.
    const auto section = context_snapshot()["relay"];
    EXPECT_EQ(section["ip"], "127.62.0.1");
    EXPECT_EQ(section["tcp_443_ms"], answer["tcp_443"]);
    EXPECT_EQ(section["tcp_80_ms"], answer["tcp_80"]);
    EXPECT_TRUE(section["tcp_8080_ms"].is_null());
    EXPECT_GT(section["at"].get<std::uint64_t>(), 1'700'000'000u);
}

// An IPv6 relay is probed as an address and a port, never as one text.
TEST_F(ServerInfo, RelayCheckReachesAnIpv6Relay) {
    // Binding to "::1" needs IPv6 loopback, so systems without it skip the test.
    const auto listeners = relay_listeners("::1", {443, 80});
    if (listeners.empty()) GTEST_SKIP() << "binding [::1]:443 and [::1]:80 is refused here";
    server.reply("/launcher/api/hosts", 200, R"({"ip":"::1","domains":[]})");
    const auto answer = json::parse(run("relay_check"));
    EXPECT_EQ(answer["ip"], "::1");
    EXPECT_TRUE(answer["tcp_443"].is_number_unsigned()) << answer;
    EXPECT_TRUE(answer["tcp_80"].is_number_unsigned()) << answer;
    // The address is logged bare, without brackets around it.
    EXPECT_EQ(test::logged_lines_with("relay check ::1: 443=").size(), 1u);
}

TEST_F(ServerInfo, OnlyWebLinksAreOpenedAsGiven) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"https://example.invalid/a?b=c d", true},
        // An international name, port 0 and a backslash in the path are
        // the browser's to deal with.
        {"http://\xE4\xBE\x8B\xE5\xAD\x90.\xE6\xB5\x8B\xE8\xAF\x95/", true},
        {"http://example.invalid:0/", true},
        {"https://example.invalid/a\\b", true},
        {"http://", false},
        {"https://example.invalid/\xE2\x80\xAE"
         "fdp.exe",
         false},
        {"HTTPS://example.invalid", false},
        {"Http://example.invalid", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {" https://example.invalid", false},
        {"", false},
    };
    for (const auto& [url, opens] : cases) {
        // Counting before each case checks that a refused link adds nothing to the desktop's list.
        const auto before = desktop->opened().size();
        const auto answer = run("open_link", {{"url", url}});
        if (opens) {
            EXPECT_EQ(answer, "null") << url;
            // Exactly one open per accepted link, and its text must match the input, space and
            // backslash included.
            ASSERT_EQ(desktop->opened().size(), before + 1) << url;
            EXPECT_EQ(desktop->opened().back(), url);
        } else {
            EXPECT_EQ(answer, "ERR only http(s) links can be opened") << url;
            EXPECT_EQ(desktop->opened().size(), before) << url;
        }
    }
}

} // namespace
} // namespace bm

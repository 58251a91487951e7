// The endpoint probes, list downloads and the background refresh, against
// loopback servers.
#include <gtest/gtest.h>

#include "base/url.hpp"
#include "server/api.hpp"
#include "server/endpoints.hpp"
#include "services/log.hpp"
#include "support/http_server.hpp"
#include "support/log_lines.hpp"
#include "support/minisign_signer.hpp"
#include "support/temp_dir.hpp"

namespace {

using bm::test::HttpServer;

TEST(ProbeServer, PathsAndReplies) {
    struct Case {
        const char* name;
        int ping_status;
        const char* ping_body;
        int hosts_status;
        const char* hosts_body;
        bool reachable;
        std::size_t requests;
    };
    const Case cases[] = {
        {"ping answers", 200, R"({"app":"quillane"})", 200, R"({"ip":"1.2.3.4"})", true, 1},
        {"no ping, hosts answers", 404, "{}", 200, R"({"ip":"1.2.3.4"})", true, 2},
        {"other app, no hosts", 200, R"({"app":"other"})", 404, "{}", false, 2},
        {"html error pages", 502, "<html>", 200, "<html>", false, 2},
        {"hosts without ip", 404, "", 200, R"({"domains":[]})", false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpServer srv;
        srv.reply("/launcher/api/ping", c.ping_status, c.ping_body);
        srv.reply("/launcher/api/hosts", c.hosts_status, c.hosts_body);
        EXPECT_EQ(bm::probe_server(srv.base()), c.reachable);
        const auto log = srv.requests();
        ASSERT_EQ(log.size(), c.requests);
        EXPECT_TRUE(log[0].header("user-agent").value_or("").starts_with("quillane-launcher/"));
        EXPECT_FALSE(log[0].has_header("x-launcher-instance"));
        EXPECT_FALSE(log[0].has_header("x-launcher-version"));
    }
    EXPECT_FALSE(bm::probe_server(bm::test::closed_port_base()));
}

TEST(FetchEndpointList, BodyStatusAndSizeLimit) {
    HttpServer srv;
    srv.reply("/list.json", 200, R"({"data":"{}","sig":""})");
    srv.reply("/missing.json", 404, "nope");
    srv.reply("/huge.json", 200, R"({"data":")" + std::string(70000, 'a') + R"(","sig":""})");

    EXPECT_EQ(bm::fetch_endpoint_list(srv.url("/list.json")).value(), R"({"data":"{}","sig":""})");
    auto missing = bm::fetch_endpoint_list(srv.url("/missing.json"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(bm::CoreError::Kind::Network)) << missing.error().display();
    auto refused = bm::fetch_endpoint_list(bm::test::closed_port_base() + "/list.json");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(bm::CoreError::Kind::Network));

    auto huge = bm::fetch_endpoint_list(srv.url("/huge.json"));
    ASSERT_TRUE(huge) << huge.error().display();
    EXPECT_EQ(huge->size(), bm::kMaxListBody);
    auto verified = bm::verify_signed_list(*huge, "");
    ASSERT_FALSE(verified);
    EXPECT_TRUE(verified.error().display().starts_with("config: endpoint list: ")) << verified.error().display();
    EXPECT_NE(verified.error().display().find("end"), std::string::npos) << verified.error().display();
}

TEST(EndpointsRefreshTask, EveryUrlIsTriedAndLogged) {
    bm::test::TempDir dir;
    const bm::test::MinisignKey key;
    auto list = [&](int seq) {
        return key.signed_list(fmt::format(R"({{"v":1,"seq":{},"servers":["https://s{}.example"]}})", seq, seq));
    };
    HttpServer a, b, old, broken;
    a.reply("/endpoints.json", 200, list(3));
    b.reply("/endpoints.json", 200, list(3));
    old.reply("/endpoints.json", 200, list(2));
    broken.reply("/endpoints.json", 200, R"({"e":"NONE","d":{}})");
    const std::string gone = bm::test::closed_port_base();

    bm::endpoints_refresh_task(dir.path(),
                               {a.url("/endpoints.json"), b.url("/endpoints.json"), old.url("/endpoints.json"),
                                broken.url("/endpoints.json"), gone + "/endpoints.json"},
                               key.public_key_setting());

    const auto lines = bm::test::logged_lines_with("endpoints: ");
    ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "endpoints: refreshed list seq 3 from " + bm::url_host(a.base()));
    EXPECT_EQ(lines[1], "endpoints: refreshed list seq 3 from " + bm::url_host(b.base()));
    EXPECT_EQ(lines[2], "endpoints: list from " + bm::url_host(old.base()) + " older than cache");
    EXPECT_TRUE(lines[3].starts_with("endpoints: list from " + bm::url_host(broken.base()) +
                                     " not used: config: endpoint list: "))
        << lines[3];
    EXPECT_TRUE(lines[4].starts_with("endpoints: list from " + bm::url_host(gone) + " not used: network: "))
        << lines[4];
    EXPECT_EQ(bm::test::read_text(bm::endpoints_cache_path(dir.path())), list(3));
}

TEST(HostsConfigTask, SendsTheIpOrNone) {
    HttpServer srv;
    srv.reply("/launcher/api/hosts", 200, R"({"ip":"10.1.2.3","domains":["a.example"]})");
    std::vector<std::optional<std::string>> sent;
    auto send = [&](std::optional<std::string> ip) { sent.push_back(std::move(ip)); };
    bm::hosts_config_task(bm::ApiClient(srv.base()), send);
    bm::hosts_config_task(bm::ApiClient(bm::test::closed_port_base()), send);
    bm::hosts_config_task(bm::ApiClient(srv.base()),
                          [](std::optional<std::string>) { throw std::runtime_error("gone"); });
    EXPECT_EQ(sent, (std::vector<std::optional<std::string>>{"10.1.2.3", std::nullopt}));
}

} // namespace

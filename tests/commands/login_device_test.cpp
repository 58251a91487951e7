// A login through the real start-up and dispatcher carries what the real
// collectors found on this machine, and keeps it as the previous snapshot
// once the server accepted the login.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fingerprint/collect.hpp"
#include "fingerprint/prev.hpp"
#include "platform/registry.hpp"
#include "support/command_harness.hpp"
#include "support/http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace bm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(LoginDevice, LoginCarriesTheRealCollectionAndKeepsItOnceAccepted) {
    test::TempDir tmp;
    test::HttpServer server;
    test::serve_sign_in(server, "tok-new");
    tmp.write("launcher.json", R"({"server":")" + server.base() + R"("})");
    // No session bus: the token stays in memory instead of waiting on a
    // keyring that would ask to be created (this test is about the device).
    test::CommandHost host(tmp / "launcher.json", tmp / "data",
                           {{"HOME", (tmp / "home").string()},
                            {"XDG_CONFIG_HOME", (tmp / "config").string()},
                            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp / "no-bus").string()}});
    ASSERT_TRUE(host.ready()) << json(host.lines()).dump();

    const auto answer = host.call("kook_redeem", json{{"code", "ABCD2345"}});
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    ASSERT_EQ(server.request_count("/auth/kook-bot/redeem"), 1u);
    const auto body = json::parse(server.requests().back().body);
    ASSERT_TRUE(body.contains("device_fp")) << body.dump();
    const auto& doc = body["device_fp"];
    EXPECT_EQ(doc["fp"], "fp1");
    EXPECT_EQ(doc["dll"], "launcher-26.1115.1");
    // The same identifiers this test process reads from the same machine.
    const auto here = collect_fingerprint();
    ASSERT_TRUE(here) << here.error();
    EXPECT_EQ(doc["items"], here->items);
    EXPECT_EQ(host.finish(), 0);

    // Accepted: both copies of the previous snapshot hold the same text.
    const std::string file = test::read_text(tmp / "data" / "fp-prev.json");
    auto prev = read_prev(file);
    ASSERT_TRUE(prev) << file;
    EXPECT_EQ(prev->v, 1u);
    EXPECT_FALSE(prev->snap.empty());
    test::ScopedEnv config("XDG_CONFIG_HOME", (tmp / "config").c_str());
    auto copy =
        platform::registry_read(platform::RegistryHive::CurrentUser, "Software\\cn.brightmere.launcher", "fp_prev");
    ASSERT_TRUE(copy) << copy.error().text;
    EXPECT_EQ(platform::registry_text_utf8(copy->data), file);
}

} // namespace
} // namespace bm

// The demo server as the launcher's own code sees it: its signatures pass the
// launcher's checks, its files come in ranges, its hostile modes misbehave as
// named, and a second one never shares a port with the first.
#include <gtest/gtest.h>

#include "demo_server/stand_in.hpp"
#include "files/verify.hpp"
#include "platform/http.hpp"
#include "server/api.hpp"
#include "server/endpoints.hpp"
#include "server/report_upload.hpp"
#include "support/temp_dir.hpp"
#include "update/updater.hpp"

namespace bm {
namespace {

// Always puts the server's folder at dir/server, overriding any o.dir, so two starts on one
// TempDir share it. A failed start records a non-fatal failure and returns null, so callers assert
// on the pointer.
std::unique_ptr<demo::StandIn> start(const test::TempDir& dir, demo::StandInOptions o = {}) {
    o.dir = dir / "server";
    auto s = demo::StandIn::start(std::move(o));
    EXPECT_TRUE(s) << (s ? "" : s.error().display());
    return s ? std::move(*s) : nullptr;
}

TEST(StandIn, ItsEndpointListAndUpdatePassTheLaunchersChecksWithTheKeyItMade) {
    test::TempDir dir;
    auto s = start(dir);
    ASSERT_TRUE(s);
    const auto key = s->public_key_setting();
    ASSERT_EQ(key.size(), 152u); // the form the build setting takes

    for (const char* path : {"/launcher/endpoints.json", "/launcher/api/endpoints"}) {
        auto body = fetch_endpoint_list(s->base() + path);
        ASSERT_TRUE(body) << body.error().display();
        auto list = verify_signed_list(*body, key);
        ASSERT_TRUE(list) << list.error().display();
        EXPECT_EQ(list->servers, std::vector<std::string>{s->base()});
        EXPECT_EQ(list->update, std::vector<std::string>{s->base() + std::string(kUpdatePathSuffix)});
    }

    auto settings = update::build_settings("26.1115.1", key);
    const auto url = update::fill_endpoint(s->base() + std::string(kUpdatePathSuffix), settings);
    auto offer = update::check_endpoint(settings, url);
    ASSERT_TRUE(offer) << offer.error();
    ASSERT_TRUE(offer->has_value());
    EXPECT_EQ((*offer)->version, "26.1115.2");
    auto package = update::download_package(settings, **offer, {}, dir.path());
    ASSERT_TRUE(package) << package.error();
    EXPECT_TRUE(test::read_text(package->file).starts_with("#!/bin/sh\n"));
    EXPECT_TRUE(update::verify_package(settings, **offer, *package)) << "signature";
    // Another key refuses it.
    auto other = start(dir);
    ASSERT_TRUE(other);
    auto foreign = update::build_settings("26.1115.1", other->public_key_setting());
    EXPECT_FALSE(update::verify_package(foreign, **offer, *package));
    // Offered until fetched once: an installed demo update is not offered again.
    auto after = update::check_endpoint(settings, url);
    ASSERT_TRUE(after) << after.error();
    EXPECT_FALSE(after->has_value());
    EXPECT_EQ(s->received().package_downloads, 1u);
}

TEST(StandIn, GameFilesComeWholeOrInRangesAndEachHostileModeMisbehavesAsNamed) {
    test::TempDir dir;
    auto s = start(dir);
    ASSERT_TRUE(s);
    ApiClient api(s->base());
    auto manifest = api.game_files();
    ASSERT_TRUE(manifest) << manifest.error().display();
    ASSERT_EQ(manifest->sources, std::vector<std::string>{s->base() + "/files/"});
    // Picks the entry by its position in the manifest.
    const FileEntry& pak = manifest->files.at(2); // 3 MiB
    const std::string url = manifest->sources[0] + pak.path;
    platform::HttpAgent agent;

    auto whole = agent.get(url);
    ASSERT_TRUE(whole) << whole.error().display();
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(sha256_hex(whole->body), pak.sha256);

    // The game's client is a Windows program, run under Wine like the real one.
    auto client = agent.get(manifest->sources[0] + std::string(demo::kClientPath));
    ASSERT_TRUE(client) << client.error().display();
    EXPECT_EQ(client->status, 200);
    EXPECT_TRUE(client->body.starts_with("MZ"));
    EXPECT_EQ(client->body, demo::demo_game_client());
    // The range is inclusive: 100 to 199 is 100 bytes from offset 100, answered with 206.
    auto part = agent.get(url, {{"Range", "bytes=100-199"}});
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(part->body, whole->body.substr(100, 100));

    // WrongBytes keeps the length and changes the content, so only the hash check tells.
    s->set_mode(demo::Mode::WrongBytes);
    auto wrong = agent.get(url);
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->body.size(), pak.size);
    EXPECT_NE(sha256_hex(wrong->body), pak.sha256);

    s->set_mode(demo::Mode::Cut);
    // Cut makes the fetch itself fail.
    EXPECT_FALSE(agent.get(url)); // announced whole, broken off halfway

    // The raw fetch still gets a 500 response, while the API client turns the same mode into an
    // error carrying the server's message, compared here to the letter.
    s->set_mode(demo::Mode::Errors500);
    auto failing = agent.get(url);
    ASSERT_TRUE(failing);
    EXPECT_EQ(failing->status, 500);
    auto news = api_news(api);
    ASSERT_FALSE(news);
    EXPECT_EQ(news.error().display(), "api error INTERNAL: {\"message\":\"演示服务器出错（500 模式）\"}");

    // Maintenance leaves the service-state call answering, with play not allowed, and makes login
    // fail with the MAINTENANCE code.
    s->set_mode(demo::Mode::Maintenance);
    auto service = api.service_state(std::nullopt);
    ASSERT_TRUE(service) << service.error().display();
    EXPECT_EQ(service->state, "maintenance");
    EXPECT_FALSE(service->allow_play);
    auto login = api_kook_redeem(api, demo::kDemoLoginCode, std::nullopt);
    ASSERT_FALSE(login);
    EXPECT_TRUE(login.error().display().starts_with("api error MAINTENANCE")) << login.error().display();
}

TEST(StandIn, OnlyTheDemoCodeLogsInAndTheSessionEndsWithLogout) {
    test::TempDir dir;
    auto s = start(dir);
    ASSERT_TRUE(s);
    ApiClient api(s->base());
    // Any code other than the demo code is refused with KOOK_CODE_INVALID.
    auto refused = api_kook_redeem(api, "ABCD2345", std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().display().starts_with("api error KOOK_CODE_INVALID"));
    auto session = api_kook_redeem(api, demo::kDemoLoginCode, std::nullopt);
    ASSERT_TRUE(session) << session.error().display();
    auto me = api.auth_me(session->token);
    ASSERT_TRUE(me);
    EXPECT_EQ(me->nickname, "演示玩家");
    ASSERT_TRUE(api.register_device(session->token, json::Value{{"device_fp", "x"}}));
    ASSERT_EQ(s->received().device_reports.size(), 1u);
    EXPECT_EQ(test::read_text(s->received().device_reports[0]), R"({"device_fp":"x"})");
    auto config = api.launch_config(session->token);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->executable, "MarrowgateGame/Binaries/Win64/MarrowgateClient-Win64-Shipping.exe");
    // A problem report is kept as it arrived and answered with its code.
    const auto archive = dir.write("report.zip", std::string("PK\x03\x04 demo archive"));
    auto code = submit_report(api, session->token, archive, {.kind = "other", .note = "demo"}, nullptr);
    ASSERT_TRUE(code) << code.error().display();
    EXPECT_EQ(*code, "DEMO-0001");
    ASSERT_EQ(s->received().reports.size(), 1u);
    EXPECT_EQ(test::read_text(s->received().reports[0]), test::read_text(archive));
    // After logout the same token no longer passes auth_me.
    ASSERT_TRUE(api_logout(api, session->token));
    EXPECT_FALSE(api.auth_me(session->token));
}

// The demo remembers a login across its own restarts: the stand-in keeps the
// sessions it handed out under its folder, and forgets one at logout.
TEST(StandIn, ASessionOutlivesARestartOfTheStandInUntilLogout) {
    test::TempDir dir;
    std::string token;
    {
        auto s = start(dir);
        ASSERT_TRUE(s);
        auto session = api_kook_redeem(ApiClient(s->base()), demo::kDemoLoginCode, std::nullopt);
        ASSERT_TRUE(session) << session.error().display();
        token = session->token;
    }
    {
        auto again = start(dir);
        ASSERT_TRUE(again);
        ApiClient api(again->base());
        auto me = api.auth_me(token);
        ASSERT_TRUE(me) << me.error().display();
        EXPECT_EQ(me->nickname, "演示玩家");
        ASSERT_TRUE(api_logout(api, token));
    }
    // A third start after the logout must not know the token.
    auto after_logout = start(dir);
    ASSERT_TRUE(after_logout);
    EXPECT_FALSE(ApiClient(after_logout->base()).auth_me(token));
}

TEST(StandIn, AnUnreadableSessionFileIsKeptAsideAndNobodyIsLoggedIn) {
    test::TempDir dir;
    // An unterminated array, written where start puts the server's folder.
    dir.write("server/tokens.json", "[\"demo-1\", 7");
    auto s = start(dir);
    ASSERT_TRUE(s);
    EXPECT_FALSE(ApiClient(s->base()).auth_me("demo-1"));
    // The unreadable file is moved aside as tokens.json.bad with its bytes unchanged.
    EXPECT_EQ(test::read_text(dir / "server/tokens.json.bad"), "[\"demo-1\", 7");
    // The next login writes a fresh file beside the kept one.
    ASSERT_TRUE(api_kook_redeem(ApiClient(s->base()), demo::kDemoLoginCode, std::nullopt));
    EXPECT_TRUE(std::filesystem::exists(dir / "server/tokens.json"));
    EXPECT_TRUE(std::filesystem::exists(dir / "server/tokens.json.bad"));
}

TEST(StandIn, ASecondServerOnTheSamePortFailsToStartAndSaysWhy) {
    test::TempDir dir;
    auto first = start(dir);
    ASSERT_TRUE(first);
    // Calls StandIn::start directly because the failure is expected; the helper would record it as
    // a test failure.
    auto second = demo::StandIn::start({.port = first->port(), .dir = dir / "second"});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().display(),
              fmt::format("io: cannot listen on 127.0.0.1:{} (is another demo server running?)", first->port()));
}

} // namespace
} // namespace bm

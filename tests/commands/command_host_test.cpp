// The headless command host as a real process: start-up through the real
// hook, commands through the real dispatcher, events and failures as lines.
#include <gtest/gtest.h>

#include "base/version.hpp"
#include "services/settings.hpp"
#include "support/command_harness.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace bm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class CommandHostProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        server.reply("/launcher/api/ping", 200, R"({"e":"NONE","d":"pong"})");
        tmp.write("launcher.json", R"({"server":")" + server.base() + R"(/"})");
        fs::create_directories(tmp / "roots");
        game = tmp / "games" / "Calderine-CN";
        tmp.write("games/Calderine-CN/MarrowgateGame/Binaries/Win64/MarrowgateClient-Win64-Shipping.exe", "MZ");
        tmp.write("games/Calderine-CN/.quillane-managed", "{}");
        tmp.write("games/Calderine-CN/.quillane/verify-cache.json", R"({"files":{},"release":"r7"})");
        ASSERT_TRUE(save_settings({.game_dir = game}, tmp / "data" / "settings.json"));
    }
    std::map<std::string, std::string> env() const {
        return {{"HOME", (tmp / "home").string()},
                {"QUILLANE_TESTS_SEARCH_ROOTS", (tmp / "roots").string()},
                {"QUILLANE_TESTS_ALLOW_TEMP", "1"},
                {"QUILLANE_NO_SYNC", "1"}};
    }

    test::HttpServer server;
    test::TempDir tmp;
    fs::path game;
};

TEST_F(CommandHostProcess, RunsCommandsSendsEventsAndEndsWithItsInput) {
    test::CommandHost host(tmp / "launcher.json", tmp / "data", env());
    ASSERT_TRUE(host.ready()) << json(host.lines()).dump();

    EXPECT_EQ(host.call("app_info"),
              (json{{"id", 1}, {"ok", true}, {"value", {{"version", kLauncherVersion}, {"game_dir", game.string()}}}}));
    EXPECT_EQ(host.call("game_release"), json::parse(R"({"id":2,"ok":true,"value":"r7"})"));
    EXPECT_EQ(host.call("server_host"), (json{{"id", 3}, {"ok", true}, {"value", server.base()}}));

    // A task command that sends one event before it answers.
    const auto synced = host.call("sync_game", json{{"full", false}});
    EXPECT_EQ(synced, json::parse(R"({"id":4,"ok":true,"value":"skipped: QUILLANE_NO_SYNC"})"));
    const auto event = host.wait_for([](const json& l) { return l.contains("event"); });
    ASSERT_TRUE(event.is_object()) << json(host.lines()).dump();
    EXPECT_EQ(event["event"], "progress");
    EXPECT_EQ(event["payload"]["phase"], "done");
    // The payload keeps the record's member order on the wire.
    const auto raw = host.raw_lines();
    EXPECT_NE(std::find(raw.begin(), raw.end(),
                        R"({"event":"progress","payload":{"phase":"done","done":0,"total":0,"file":null,"checked":0,)"
                        R"("check_total":0,"check_bytes":0,"check_bytes_total":0,"bps":0,"eta_secs":null}})"),
              raw.end());

    // Failures: an unknown name, a bad argument, an argument the command refuses.
    EXPECT_EQ(host.call("App_info"), json::parse(R"({"id":5,"ok":false,"error":"Command App_info not found"})"));
    EXPECT_EQ(host.call("sync_game", json{{"full", "yes"}})["error"],
              "invalid args `full` for command `sync_game`: invalid type: string \"yes\", expected a boolean at /");
    EXPECT_EQ(host.call("report_submit", json{{"kind", "Hang"}, {"note", "x"}, {"includeCrash", false}})["error"],
              "PARAM: bad kind");

    EXPECT_EQ(host.finish(), 0);
}

// A value passed through as the server wrote it is still one line.
TEST_F(CommandHostProcess, NewsAsTheServerWroteThemOnOneLine) {
    server.reply("/launcher/api/news", 200,
                 "{\n  \"news\": [{\"n\": 12345678901234567890123, \"b\": 1, \"a\": 2}]\n}\n");
    test::CommandHost host(tmp / "launcher.json", tmp / "data", env());
    ASSERT_TRUE(host.ready());
    EXPECT_EQ(host.call("news")["ok"], true);
    const auto raw = host.raw_lines();
    EXPECT_NE(std::find(raw.begin(), raw.end(),
                        R"({"id":1,"ok":true,"value":{"news":[{"n":12345678901234567890123,"b":1,"a":2}]}})"),
              raw.end())
        << json(raw).dump();
    EXPECT_EQ(host.finish(), 0);
}

TEST_F(CommandHostProcess, BadLinesGetAnAnswerAndChangeNothing) {
    test::CommandHost host(tmp / "launcher.json", tmp / "data", env());
    ASSERT_TRUE(host.ready());

    std::string deep = R"({"id":9,"cmd":"cancel_copy","args":)";
    for (int i = 0; i < 200; ++i)
        deep += "[";
    for (int i = 0; i < 200; ++i)
        deep += "]";
    host.send_line(deep + "}");
    const auto refused = host.wait_for([](const json& l) { return l.contains("id") && l["id"] == 9; });
    EXPECT_EQ(refused["ok"], false);
    EXPECT_TRUE(refused["error"].get<std::string>().starts_with("invalid args for command `cancel_copy`: ")) << refused;

    host.send_line("not json");
    const auto garbage = host.wait_for([](const json& l) { return l.contains("id") && l["id"].is_null(); });
    EXPECT_EQ(garbage["ok"], false);

    // Lines the strict reader refuses still answer under an id they hold.
    const std::pair<std::string, std::string> unreadable[] = {
        {R"({"id":11,"cmd":"cancel_copy","args":{"x":"bad )"
         "\xFF\xFE"
         R"("}})",
         "invalid args for command `cancel_copy`: "},
        {R"({"args":{"x":"\ud800"},"cmd":"cancel_copy","id":12})", "invalid args for command `cancel_copy`: "},
        {R"({"id":"thirteen","note":"\udc00 \"}\" ]","cmd":"cancel_copy"})"
         "\xC3",
         "invalid args for command `cancel_copy`: "},
        {R"({"id":{"n":[14]},"x":"\xE6\xB8"})", "invalid input line: "},
    };
    const json ids[] = {11, 12, "thirteen", {{"n", {14}}}};
    for (std::size_t i = 0; i < std::size(unreadable); ++i) {
        host.send_line(unreadable[i].first);
        const auto answer = host.wait_for([&](const json& l) { return l.contains("id") && l["id"] == ids[i]; });
        EXPECT_EQ(answer["ok"], false) << unreadable[i].first;
        EXPECT_TRUE(answer.value("error", "").starts_with(unreadable[i].second)) << answer;
    }
    // An id too deep to read is no id, and costs the host nothing.
    std::string deep_id = R"({"cmd":"cancel_copy","id":)";
    deep_id += std::string(100000, '[') + std::string(100000, ']') + "}";
    host.send_line(deep_id);
    EXPECT_TRUE(host.wait_for([](const json& l) {
                        return l.contains("id") && l["id"].is_null() &&
                               l.value("error", "").starts_with("invalid args for command `cancel_copy`: ");
                    })
                    .is_object());

    const std::string huge(10u << 20, 'x');
    EXPECT_EQ(host.call("sync_game", json{{"full", huge}})["ok"], false);
    EXPECT_EQ(host.call("app_info")["ok"], true); // still serving
    // No command ran its body: no event went out.
    for (const auto& l : host.lines())
        EXPECT_FALSE(l.contains("event")) << l;
    EXPECT_EQ(host.finish(), 0);
}

TEST_F(CommandHostProcess, EndOfInputWaitsForRunningCommands) {
    test::CommandHost host(tmp / "launcher.json", tmp / "data", env());
    ASSERT_TRUE(host.ready());
    for (int id = 1; id <= 5; ++id)
        host.send(json{{"id", id}, {"cmd", "sync_game"}, {"args", {{"full", true}}}});
    EXPECT_EQ(host.finish(), 0);
    int answers = 0;
    for (const auto& l : host.lines())
        answers += l.contains("id") ? 1 : 0;
    EXPECT_EQ(answers, 5);
}

} // namespace
} // namespace bm

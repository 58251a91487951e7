// The launch and its watcher with the fake game as a Windows program under
// Wine: the handshake's events live in the game's prefix and the game's full
// exit code comes back.
#include <gtest/gtest.h>

#include <mutex>

#include "launch/watch.hpp"
#include "support/fake_game.hpp"
#include "support/wine_prefix.hpp"

namespace bm {
namespace {

using namespace std::chrono_literals;

constexpr WatchTimings kFast{
    .poll = 10ms, .patch_timeout = 60s, .log_retry = 50ms, .log_attempts = 8, .restart_pause = 20ms};

struct WineWatch : ::testing::Test {
    test::FakeGameFolder folder{"fake_game_win.exe"};
    test::StubLaunchServer server;
    LaunchServer bound;
    std::mutex mu;
    std::vector<std::pair<std::string, nlohmann::json>> seen;
    std::size_t log_before = 0;

    void SetUp() override {
        ASSERT_TRUE(test::use_test_wine_prefix());
        ::setenv("SystemRoot", (folder.temp() / "Windows").c_str(), 1);
        ::setenv("LOCALAPPDATA", (folder.temp() / "Local").c_str(), 1);
        ::unsetenv("QUILLANE_TEST_RUNTIME_MISSING");
    }

    void watch(const std::string& script, WatchTimings timings = kFast) {
        server.config = folder.config(script);
        // A game left running ends by itself soon after the test.
        server.config.env["FAKE_GAME_LINGER_MS"] = "15000";
        bound = server.bind();
        auto game = launch_game_process(bound, "https://api", folder.game());
        ASSERT_TRUE(game) << game.error().display();
        log_before = test::log_line_count();
        const EventSink sink = [this](std::string_view name, const nlohmann::json& payload) {
            std::lock_guard lock(mu);
            seen.emplace_back(std::string(name), payload);
        };
        watch_game_patch(
            sink, [this] { return launch_game_process(bound, "https://api", folder.game()); }, folder.game(),
            std::move(*game), timings);
    }

    std::vector<std::string> lines() const { return test::log_lines_since(log_before); }
    bool logged(std::string_view text) const {
        const auto l = lines();
        return std::find(l.begin(), l.end(), text) != l.end();
    }
};

TEST_F(WineWatch, ReadyEndsWatchingQuietly) {
    watch("ready");
    EXPECT_EQ(lines(), std::vector<std::string>{"game patch ready"});
    EXPECT_TRUE(seen.empty());
}

TEST_F(WineWatch, FailuresRestartTheGameAndFindItsLog) {
    watch("failed,failed,ready");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (std::pair<std::string, nlohmann::json>{"game-patch-retry", 1}));
    EXPECT_EQ(seen[1], (std::pair<std::string, nlohmann::json>{"game-patch-retry", 2}));
    EXPECT_TRUE(logged("game patch ready"));
    EXPECT_TRUE(logged("cl_client: fixes: could not start"));
    EXPECT_FALSE(logged("cl_client.log for this launch not found"));

    const auto runs = folder.runs();
    ASSERT_EQ(runs.size(), 3u);
    std::set<std::string> names;
    for (const auto& run : runs)
        names.insert(run["env"]["CL_CLIENT_FIXES_FAILED_EVENT"].get<std::string>());
    EXPECT_EQ(names.size(), 3u) << "each start has its own event pair in the prefix";
}

TEST_F(WineWatch, TheFullExitCodeIsNamed) {
    watch("exit:0xC0000135");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, "game-exited-early");
    EXPECT_EQ(seen[0].second["code"], "0xC0000135");
    EXPECT_EQ(seen[0].second["name"], "STATUS_DLL_NOT_FOUND");
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_TRUE(lines()[0].starts_with("game exited before the patch reported: exit=0xC0000135 (STATUS_DLL_NOT_FOUND)"))
        << lines()[0];
}

TEST_F(WineWatch, NoSignalInTimeLeavesTheGameRunning) {
    WatchTimings t = kFast;
    t.patch_timeout = 1s;
    server.config = folder.config("hang");
    server.config.env["FAKE_GAME_LINGER_MS"] = "15000";
    bound = server.bind();
    auto game = launch_game_process(bound, "https://api", folder.game());
    ASSERT_TRUE(game) << game.error().display();
    ASSERT_TRUE(game->events);
    EXPECT_EQ(wait_patch_signal(*game->events, game->process, 1s, 10ms), PatchSignal::TimedOut);
    auto still = game->process.try_wait();
    ASSERT_TRUE(still) << still.error().display();
    EXPECT_FALSE(still->has_value()) << "the game keeps running";
    ASSERT_TRUE(game->process.kill());
    auto code = game->process.wait();
    ASSERT_TRUE(code) << code.error().display();
    EXPECT_EQ(*code, 1u) << "ended as TerminateProcess(…, 1) ends it";
}

TEST_F(WineWatch, TheGameReceivesTheLaunchConfiguration) {
    server.config = folder.config("exit:0");
    server.config.args = {"-token={cl_ticket}", "{server}/x", "a \"b\" c\\", "Grüße 世界"};
    server.config.env["REGION"] = "k=v==w Ünïcødé";
    bound = server.bind();
    auto game = launch_game_process(bound, "https://api.example/", folder.game());
    ASSERT_TRUE(game) << game.error().display();
    ASSERT_TRUE(game->events);
    auto code = game->process.wait();
    ASSERT_TRUE(code) << code.error().display();
    EXPECT_EQ(*code, 0u);

    ASSERT_EQ(folder.runs().size(), 1u);
    const auto run = folder.runs()[0];
    EXPECT_EQ(run["winpid"], game->process.pid());
    EXPECT_EQ(run["cwd"], test::wine_drive_path(folder.game()));
    EXPECT_EQ(run["argv"], nlohmann::json({test::wine_drive_path(folder.game() / test::kGameExeRel), "-token=ticket-1",
                                           "https://api.example/x", "a \"b\" c\\", "Grüße 世界"}));
    const auto& env = run["env"];
    EXPECT_EQ(env["CL_CLIENT_FIXES_READY_EVENT"], game->events->ready_name);
    EXPECT_EQ(env["CL_CLIENT_FIXES_FAILED_EVENT"], game->events->failed_name);
    EXPECT_EQ(env["QUILLANE_HOSTS"], "api.calderine.cn=10.1.2.3;cdn.calderine.cn=10.1.2.3");
    EXPECT_EQ(env["QUILLANE_UID"], "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(env["REGION"], "k=v==w Ünïcødé");
    EXPECT_EQ(env["WINEPREFIX"], std::getenv("WINEPREFIX")) << "the launcher's own environment is kept";
}

} // namespace
} // namespace bm

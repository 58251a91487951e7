/*
 * Tests `watch_game_patch` with the fake game run natively. Each test launches the game through
 * the real launch code and a stub server, then the watcher waits for the ready or failed event. On
 * a failure it logs the tail of the game's cl_client log, restarts the game through the relaunch
 * callback and reports the retry. After the third failed start it reports `game-patch-failed`. An
 * early exit is reported as `game-exited-early` with a JSON record that also lands in the context
 * snapshot. `exit_code_name` and `game_exit_json` are also checked on their own.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "launch/watch.hpp"
#include "platform/clock.hpp"
#include "services/context.hpp"
#include "support/fake_game.hpp"

namespace bm {
namespace {

using namespace std::chrono_literals;

// Fast polling and retries for the tests; the patch timeout is long enough that only the "hang"
// script reaches it.
constexpr WatchTimings kFast{
    .poll = 10ms, .patch_timeout = 20s, .log_retry = 10ms, .log_attempts = 8, .restart_pause = 20ms};

// The sink may be called from the watcher's code, so each append takes `mu`; tests read `seen`
// once `watch` has returned.
struct Events {
    std::mutex mu;
    std::vector<std::pair<std::string, nlohmann::json>> seen;
    EventSink sink() {
        return [this](std::string_view name, const nlohmann::json& payload) {
            std::lock_guard lock(mu);
            seen.emplace_back(std::string(name), payload);
        };
    }
};

// One launch of the fake game through the real launch, and a watcher over it.
struct WatchFixture : ::testing::Test {
    test::FakeGameFolder folder;
    test::StubLaunchServer server;
    LaunchServer bound;
    Events events;
    std::size_t log_before = 0;

    // The system and local app-data folders point into the fixture's temp folder, and the runtime
    // test switch is cleared so a value left by another test cannot mark libraries as missing.
    void SetUp() override {
        ::setenv("SystemRoot", (folder.temp() / "Windows").c_str(), 1);
        ::setenv("LOCALAPPDATA", (folder.temp() / "Local").c_str(), 1);
        ::unsetenv("QUILLANE_TEST_RUNTIME_MISSING");
    }

    // `extra_env` is merged into the script's environment with `insert`, so a key the config
    // already has keeps its value.
    void watch(const std::string& script, WatchTimings timings = kFast,
               std::map<std::string, std::string> extra_env = {}) {
        server.config = folder.config(script);
        server.config.env.insert(extra_env.begin(), extra_env.end());
        bound = server.bind();
        auto game = launch_game_process(bound, "https://api", folder.game());
        ASSERT_TRUE(game) << game.error().display();
        // Counted after the first launch, so `lines()` holds only what the watcher logs.
        log_before = test::log_line_count();
        watch_game_patch(
            events.sink(), [this] { return launch_game_process(bound, "https://api", folder.game()); }, folder.game(),
            std::move(*game), timings);
    }

    std::vector<std::string> lines() const { return test::log_lines_since(log_before); }
    bool logged(std::string_view text) const {
        const auto l = lines();
        return std::find(l.begin(), l.end(), text) != l.end();
    }
};

TEST_F(WatchFixture, ReadyEndsWatchingQuietly) {
    watch("ready");
    EXPECT_EQ(lines(), std::vector<std::string>{"game patch ready"});
    EXPECT_TRUE(events.seen.empty());
    EXPECT_EQ(folder.runs().size(), 1u);
}

// The "failed" script fails on every start: three starts, retries numbered 1 and 2, then
// `game-patch-failed` with a null payload. Each failed game is ended, each start gets its own
// event pair, and each start makes its own ticket call.
TEST_F(WatchFixture, ThreeFailuresRestartTwiceThenGiveUp) {
    watch("failed");
    ASSERT_EQ(events.seen.size(), 3u);
    EXPECT_EQ(events.seen[0], (std::pair<std::string, nlohmann::json>{"game-patch-retry", 1}));
    EXPECT_EQ(events.seen[1], (std::pair<std::string, nlohmann::json>{"game-patch-retry", 2}));
    EXPECT_EQ(events.seen[2], (std::pair<std::string, nlohmann::json>{"game-patch-failed", nullptr}));

    const auto runs = folder.runs();
    ASSERT_EQ(runs.size(), 3u);
    std::set<std::string> event_names;
    for (const auto& run : runs) {
        EXPECT_FALSE(test::process_alive(run["pid"])) << "every failed game is ended";
        event_names.insert(run["env"]["CL_CLIENT_FIXES_FAILED_EVENT"].get<std::string>());
    }
    EXPECT_EQ(event_names.size(), 3u) << "each start has its own event pair";
    EXPECT_EQ(server.ticket_calls, 3) << "each start asks for a new ticket";

    for (int attempt = 1; attempt <= 3; ++attempt)
        EXPECT_TRUE(
            logged(fmt::format("game patch failed to start (Client fixes: could not start), attempt {}", attempt)));
    // The last 15 lines of this launch's log, without their carriage returns.
    const auto l = lines();
    // The last failure line is followed by the log tail: 15 lines running from "step 8" to "could
    // not start", with the event-name line second to last.
    const auto last =
        std::find(l.begin(), l.end(), "game patch failed to start (Client fixes: could not start), attempt 3");
    ASSERT_NE(last, l.end());
    const std::vector<std::string> tail(last + 1, l.end());
    ASSERT_EQ(tail.size(), 15u);
    EXPECT_EQ(tail.front(), "cl_client: fixes: step 8");
    EXPECT_TRUE(tail[13].starts_with("cl_client: fixes: event Local\\CLClientFixes-"));
    EXPECT_EQ(tail.back(), "cl_client: fixes: could not start");
}

TEST_F(WatchFixture, ARestartThatReportsReadyEndsWatching) {
    watch("failed,ready");
    ASSERT_EQ(events.seen.size(), 1u);
    EXPECT_EQ(events.seen[0].first, "game-patch-retry");
    EXPECT_TRUE(logged("game patch ready"));
    EXPECT_EQ(folder.runs().size(), 2u);
}

// A start that raises both the ready and failed events is treated as a failure, so the game is
// restarted once and then reports ready.
TEST_F(WatchFixture, BothSignalsCountAsAFailure) {
    watch("both,ready");
    ASSERT_EQ(events.seen.size(), 1u);
    EXPECT_EQ(events.seen[0].first, "game-patch-retry");
}

// The first run writes its log into the game's log folder and it is found there. The second run
// writes none, so the lookup gives up after its `log_attempts` tries (8 × 10 ms) and logs "not
// found", but the restart still happens. `reset` and removing Local keep the first run's log from
// being found.
TEST_F(WatchFixture, PatchLogIsFoundInTheGameLogFolderOrMissedAfterItsTries) {
    watch("failed,ready", kFast, {{"FAKE_GAME_LOG", "logs"}});
    EXPECT_TRUE(logged("cl_client: fixes: could not start"));
    EXPECT_FALSE(logged("cl_client.log for this launch not found"));

    events.seen.clear();
    folder.reset();
    std::filesystem::remove_all(folder.temp() / "Local");
    watch("failed,ready", kFast, {{"FAKE_GAME_LOG", "none"}});
    EXPECT_TRUE(logged("cl_client.log for this launch not found"));
    EXPECT_EQ(events.seen.size(), 1u) << "the game is restarted all the same";
    EXPECT_EQ(folder.runs().size(), 2u);
}

// Only MSVCP140.dll is placed in the system folder, so the other five libraries are listed as
// missing. An exit code is shown as 8 hex digits, and its name is "-" in the log and null in the
// record when there is none. `signal:11` is expected to appear as 0xC0000005.
TEST_F(WatchFixture, EarlyExitIsExplainedToPageLogAndContext) {
    struct Row {
        std::string script;
        nlohmann::json code;
        nlohmann::json name;
        std::string log_part;
    };
    const Row rows[] = {
        {"exit:0", "0x00000000", nullptr, "exit=0x00000000 (-)"},
        {"exit:1", "0x00000001", "EXIT_1", "exit=0x00000001 (EXIT_1)"},
        {"signal:11", "0xC0000005", "STATUS_ACCESS_VIOLATION", "exit=0xC0000005 (STATUS_ACCESS_VIOLATION)"},
    };
    folder.temp().write("Windows/System32/MSVCP140.dll", "x");
    for (const auto& row : rows) {
        events.seen.clear();
        folder.reset();
        // Taken before the launch, so the record's `at` cannot be earlier.
        const auto before_at = platform::unix_seconds();
        watch(row.script);
        ASSERT_EQ(events.seen.size(), 1u) << row.script;
        const auto& [name, payload] = events.seen[0];
        EXPECT_EQ(name, "game-exited-early");
        EXPECT_EQ(payload["code"], row.code);
        EXPECT_EQ(payload["name"], row.name);
        EXPECT_EQ(payload["missing"], nlohmann::json({"X3DAudio1_7.dll", "D3DCompiler_43.dll", "XAPOFX1_5.dll",
                                                      "VCRUNTIME140.dll", "VCRUNTIME140_1.dll"}));
        EXPECT_GE(payload["at"].get<std::uint64_t>(), before_at);
        EXPECT_LT(payload["alive_ms"].get<std::uint64_t>(), 20'000u);
        // Keys are dumped in sorted order, so `alive_ms` comes first.
        EXPECT_EQ(payload.dump().substr(0, 12), "{\"alive_ms\":") << "members in sorted order";
        EXPECT_EQ(context_snapshot()["game_exit"], payload);

        const auto l = lines();
        ASSERT_EQ(l.size(), 1u);
        EXPECT_TRUE(l[0].starts_with("game exited before the patch reported: " + row.log_part + " after "));
        EXPECT_TRUE(l[0].ends_with(
            "s; runtime missing: X3DAudio1_7.dll,D3DCompiler_43.dll,XAPOFX1_5.dll,VCRUNTIME140.dll,VCRUNTIME140_1.dll"))
            << l[0];
    }
}

// With a 300 ms timeout and the "hang" script, the watcher logs its fixed no-signal line, sends no
// event and leaves the game running.
TEST_F(WatchFixture, NoSignalInTimeLeavesTheGameRunning) {
    WatchTimings t = kFast;
    t.patch_timeout = 300ms;
    watch("hang", t);
    EXPECT_EQ(lines(), std::vector<std::string>{"game patch: no signal within 3 minutes"});
    EXPECT_TRUE(events.seen.empty());
    // The watch may end before the started game has written its record.
    ASSERT_TRUE(folder.wait_for_runs(1));
    EXPECT_TRUE(test::process_alive(folder.runs().at(0)["pid"]));
}

TEST_F(WatchFixture, AFailedRestartEndsWatching) {
    // The first ticket call succeeds and every later one fails, so the restart after the first
    // failure cannot launch: one retry, then `game-patch-failed`, and only one run is recorded.
    server.ticket = [](int call) -> Result<std::string> {
        if (call == 1) return "first";
        return fail(CoreError::api("BANNED", "no"));
    };
    watch("failed");
    ASSERT_EQ(events.seen.size(), 2u);
    EXPECT_EQ(events.seen[0].first, "game-patch-retry");
    EXPECT_EQ(events.seen[1], (std::pair<std::string, nlohmann::json>{"game-patch-failed", nullptr}));
    EXPECT_TRUE(logged("relaunch failed: api error BANNED: no"));
    EXPECT_EQ(folder.runs().size(), 1u);
}

// A default `LaunchedGame` has no patch events, so the watcher returns at once without calling the
// relaunch or the sink.
TEST(Watch, WithoutPatchEventsThereIsNothingToWatch) {
    Events events;
    int relaunches = 0;
    watch_game_patch(
        events.sink(),
        [&]() -> Result<LaunchedGame> {
            ++relaunches;
            return fail(CoreError::launch("x"));
        },
        "/nowhere", LaunchedGame{}, kFast);
    EXPECT_TRUE(events.seen.empty());
    EXPECT_EQ(relaunches, 0);
}

TEST(GameExit, CodeNamesAndRecordForm) {
    struct Row {
        std::uint32_t code;
        const char* name;
    };
    // Named and unnamed codes side by side: 1 has a name while 2 and 0 have none.
    const Row rows[] = {{1, "EXIT_1"},
                        {0x40010004, "DBG_TERMINATE_PROCESS"},
                        {0xC0000135, "STATUS_DLL_NOT_FOUND"},
                        {0xC0000409, "STATUS_STACK_BUFFER_OVERRUN"},
                        {0xC0000428, "STATUS_INVALID_IMAGE_HASH"},
                        {0, nullptr},
                        {2, nullptr},
                        {0xC0000001, nullptr}};
    for (const auto& row : rows) {
        const auto name = exit_code_name(row.code);
        EXPECT_EQ(name.has_value(), row.name != nullptr) << row.code;
        if (name) {
            EXPECT_EQ(*name, row.name);
        }
    }
    // Record form: `code` as 8 upper-case hex digits with a `0x` prefix, `name` from
    // `exit_code_name`, and keys sorted. A missing code gives null for both `code` and `name`.
    EXPECT_EQ(game_exit_json(1'234, 1'700'000'000, 0xC0000135, {"MSVCP140.dll"}).dump(),
              R"({"alive_ms":1234,"at":1700000000,"code":"0xC0000135","missing":["MSVCP140.dll"],)"
              R"("name":"STATUS_DLL_NOT_FOUND"})");
    EXPECT_EQ(game_exit_json(5, 6, std::nullopt, {}).dump(),
              R"({"alive_ms":5,"at":6,"code":null,"missing":[],"name":null})");
}

} // namespace
} // namespace bm

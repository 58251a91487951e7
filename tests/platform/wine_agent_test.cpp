// Windows programs started through the launch agent under Wine.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <unistd.h>

#include "platform/named_event.hpp"
#include "platform/process.hpp"
#include "support/fake_game.hpp"
#include "support/http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/wine_prefix.hpp"

namespace bm::platform {
namespace {

using namespace std::chrono_literals;

// Copies the Windows test program to `dir / rel`, making its parent folders first; `copy_file`
// with default options fails if the target already exists, so each call needs a fresh `rel`.
std::filesystem::path place_fake_game(const test::TempDir& dir, std::string_view rel) {
    auto exe = dir / rel;
    std::filesystem::create_directories(exe.parent_path());
    std::filesystem::copy_file(test::windows_test_program("fake_game_win.exe"), exe);
    return exe;
}

// Parses only the first line of the record, with exceptions off, so a missing file or a bad line
// gives a discarded value rather than throwing; callers check `is_object()` before using it.
nlohmann::json only_run(const std::filesystem::path& record) {
    std::ifstream in(record);
    std::string line;
    std::getline(in, line);
    return nlohmann::json::parse(line, nullptr, false);
}

// The Wine processes of the launch agents whose environment holds `mark`.
std::vector<int> agents_marked(const std::string& mark) {
    std::vector<int> out;
    // Wine shows the agent by the path it was started with.
    for (const int pid : test::processes_with_argv0(wine_agent_path().string())) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        // Both sides are framed in NULs so only a whole environment entry matches: a mark `A=1` is
        // not found inside `XA=12`, since `\0A=1\0` does not occur in `\0XA=12\0`.
        if (('\0' + text.str() + '\0').find('\0' + mark + '\0') != std::string::npos) out.push_back(pid);
    }
    return out;
}

// A fatal failure in `SetUp` skips the test body, so no test here runs without the test Wine
// prefix.
struct WineAgent : ::testing::Test {
    test::TempDir dir;
    void SetUp() override { ASSERT_TRUE(test::use_test_wine_prefix()); }
};

TEST_F(WineAgent, ArgumentsAndEnvironmentArriveIntactFromAnyGamePath) {
    // The empty argument, embedded spaces, a quote, a trailing backslash, a backslash before a
    // quote and non-ASCII text must each reach the game unchanged.
    const std::vector<std::string> args = {"", "a b", "quote \" inside", "trailing\\", "back\\\"slash", "Grüße 世界"};
    // Spaces, non-ASCII, and a '"' that no Windows file name may hold.
    for (const char* folder : {"Gäme Földer", "the \"best\" game"}) {
        const auto exe = place_fake_game(dir, std::string(folder) + "/bin/game one.exe");
        const auto record = dir / "runs.jsonl";
        // The record is removed so that `only_run` reads this folder's run and not the one left by
        // the previous loop pass.
        std::filesystem::remove(record);
        auto p = spawn_process({.program = exe,
                                .args = args,
                                .env_overlay = {{"FAKE_GAME_RECORD", record.string()},
                                                {"FAKE_GAME_SCRIPT", "exit:0"},
                                                {"BM_VALUE", "a=b==c Ünïcødé 世界"}},
                                .cwd = exe.parent_path()});
        ASSERT_TRUE(p) << folder << ": " << p.error().display();
        auto code = p->wait();
        ASSERT_TRUE(code) << code.error().display();
        EXPECT_EQ(*code, 0u);
        const auto run = only_run(record);
        ASSERT_TRUE(run.is_object()) << folder;
        // `argv[0]` is the program as the game saw it, so only the entries after it are compared
        // with `args`.
        std::vector<std::string> seen = run["argv"];
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(std::vector<std::string>(seen.begin() + 1, seen.end()), args) << folder;
        EXPECT_EQ(run["env"]["BM_VALUE"], "a=b==c Ünïcødé 世界") << folder;
        // The pid the `Process` reports is the `winpid` the game itself recorded.
        EXPECT_EQ(run["winpid"], p->pid());
    }
}

TEST_F(WineAgent, FullExitCodesAndKill) {
    const auto exe = place_fake_game(dir, "game.exe");
    // `0xC0000409` must come back whole, not cut to the 8 bits a Unix exit status holds.
    auto crashed = run_and_wait({.program = exe, .env_overlay = {{"FAKE_GAME_SCRIPT", "exit:0xC0000409"}}});
    ASSERT_TRUE(crashed) << crashed.error().display();
    EXPECT_EQ(*crashed, 0xC0000409u);

    auto p = spawn_process({.program = exe, .env_overlay = {{"FAKE_GAME_SCRIPT", "hang"}}});
    ASSERT_TRUE(p) << p.error().display();
    // `try_wait` returns an expected holding an optional; an empty optional means the game is
    // still running.
    auto running = p->try_wait();
    ASSERT_TRUE(running);
    EXPECT_FALSE(running->has_value());
    ASSERT_TRUE(p->kill());
    auto code = p->wait();
    ASSERT_TRUE(code) << code.error().display();
    // A killed game reports exit code 1, and `exit_code()` still gives it after `wait` has
    // returned.
    EXPECT_EQ(*code, 1u);
    EXPECT_EQ(p->exit_code(), 1u);
}

TEST_F(WineAgent, EventsNamedInTheEnvironmentAreTheGamesEvents) {
    const auto exe = place_fake_game(dir, "game.exe");
    // The test's own pid in the event names keeps parallel test runs from sharing events.
    const std::string base = "Local\\BmWineTest-" + std::to_string(::getpid());
    auto ready = create_named_event(base + "-ready");
    auto failed = create_named_event(base + "-failed");
    ASSERT_TRUE(ready && failed);
    auto p = spawn_process({.program = exe,
                            .env_overlay = {{"CL_CLIENT_FIXES_READY_EVENT", ready->name()},
                                            {"CL_CLIENT_FIXES_FAILED_EVENT", failed->name()},
                                            {"FAKE_GAME_SCRIPT", "both"},
                                            {"FAKE_GAME_LINGER_MS", "0"}}});
    ASSERT_TRUE(p) << p.error().display();
    auto code = p->wait();
    ASSERT_TRUE(code);
    // Both signals are reported before the exit.
    EXPECT_TRUE(ready->is_set());
    EXPECT_TRUE(failed->is_set());
}

// As the launcher does for every start: the events are held for the test's
// whole life, yet an agent stays only while its game runs.
TEST_F(WineAgent, StartsLeaveNoAgentOnceTheirGamesHaveEnded) {
    const auto exe = place_fake_game(dir, "game.exe");
    // This is the whole environment entry `agents_marked` looks for, so only agents started by
    // this test's games are counted.
    const std::string mark = "BM_AGENT_TEST=" + dir.path().string();
    const std::string base = "Local\\BmAgentsTest-" + std::to_string(::getpid()) + "-";
    std::vector<std::shared_ptr<NamedEvent>> held;
    std::vector<Process> games;
    // Three games: one exits at once, one signals ready and then exits, one hangs for 60 s; only
    // the hanging one should keep its agent.
    for (const char* script : {"exit:0", "ready", "hang"}) {
        // `held.size()` numbers the events 0, 1 and 2, so each game gets its own event name.
        auto ready = create_named_event(base + std::to_string(held.size()) + "-ready");
        ASSERT_TRUE(ready);
        auto p = spawn_process({.program = exe,
                                .env_overlay = {{"CL_CLIENT_FIXES_READY_EVENT", ready->name()},
                                                {"FAKE_GAME_SCRIPT", script},
                                                {"FAKE_GAME_LINGER_MS", script == std::string("hang") ? "60000" : "0"},
                                                {"BM_AGENT_TEST", dir.path().string()}}});
        ASSERT_TRUE(p) << script << ": " << p.error().display();
        // Each event stays alive in `held` until the test ends, even after its game has gone.
        held.push_back(std::move(ready));
        games.push_back(std::move(*p));
    }
    // Only the first two games are waited for; the third is still hanging.
    for (int i : {0, 1}) {
        auto code = games[static_cast<std::size_t>(i)].wait();
        ASSERT_TRUE(code) << code.error().display();
    }
    // `held[1]` belongs to the game whose script is "ready".
    EXPECT_TRUE(held[1]->is_set());
    EXPECT_TRUE(test::wait_until([&] { return agents_marked(mark).size() == 1; }, 30s))
        << agents_marked(mark).size() << " agents: only the running game's stays";

    ASSERT_TRUE(games[2].kill());
    ASSERT_TRUE(games[2].wait());
    EXPECT_TRUE(test::wait_until([&] { return agents_marked(mark).empty(); }, 30s))
        << agents_marked(mark).size() << " agents left after every game ended";
}

// A program the game started still reaches the events after the game has
// gone, as on Windows, and the agent ends only once that program has too.
TEST_F(WineAgent, WhatTheGameStartedKeepsItsEventsUntilItEnds) {
    const auto exe = place_fake_game(dir, "game.exe");
    const std::string mark = "BM_AGENT_TEST=" + dir.path().string();
    auto ready = create_named_event("Local\\BmAgentChildTest-" + std::to_string(::getpid()) + "-ready");
    ASSERT_TRUE(ready);
    const auto go = dir / "go";
    auto game = spawn_process({.program = exe,
                               .env_overlay = {{"CL_CLIENT_FIXES_READY_EVENT", ready->name()},
                                               {"FAKE_GAME_SCRIPT", "spawn"},
                                               {"FAKE_GAME_CHILD_SCRIPT", "ready-on-go"},
                                               {"FAKE_GAME_RECORD", (dir / "runs.jsonl").string()},
                                               {"FAKE_GAME_GO", go.string()},
                                               {"BM_AGENT_TEST", dir.path().string()}}});
    ASSERT_TRUE(game) << game.error().display();
    auto code = game->wait();
    ASSERT_TRUE(code) << code.error().display();
    EXPECT_EQ(*code, 0u);
    // The child waits for the go file, so nothing has signalled when the game exits.
    EXPECT_FALSE(ready->is_set());

    // Only now, with the game's end reported, does the child signal.
    dir.write("go", "");
    EXPECT_TRUE(test::wait_until([&] { return ready->is_set(); }, 30s)) << "the child's signal arrived";
    // The game has gone, yet its agent stays while the child runs.
    EXPECT_EQ(agents_marked(mark).size(), 1u);

    // This kills every process whose `argv0` is the game program's Wine drive path, which the test
    // expects to include the child.
    for (const int pid : test::processes_with_argv0(test::wine_drive_path(exe)))
        ::kill(pid, SIGKILL);
    EXPECT_TRUE(test::wait_until([&] { return agents_marked(mark).empty(); }, 30s)) << "the agent ends with the child";
}

// Wine's own diagnostics, and Debian's hint to install the 32-bit Wine the
// game does not need, reach no one who did not ask for them; a player who
// set WINEDEBUG keeps theirs.
TEST_F(WineAgent, WineKeepsItsDiagnosticsToItselfUnlessThePlayerAsks) {
    const auto exe = place_fake_game(dir, "game.exe");
    // When the player has not set `WINEDEBUG`, the game sees "-all"; when they have set it, their
    // value passes through unchanged.
    const struct Row {
        const char* players; // the player's WINEDEBUG; nullptr: unset
        const char* game_sees;
    } rows[] = {{nullptr, "-all"}, {"warn+module", "warn+module"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.players ? row.players : "unset");
        // Passing `nullptr` unsets `WINEDEBUG` for this row.
        test::ScopedEnv debug("WINEDEBUG", row.players);
        const auto record = dir / "runs.jsonl";
        std::filesystem::remove(record);
        // What Wine and its start script write to the launcher's error output.
        const auto errors = dir / "stderr.txt";
        // Output already buffered for stderr is flushed first, so it goes to the real stream
        // rather than into the file.
        std::fflush(stderr);
        // The original stderr is saved so it can be restored after the start.
        const int saved = ::dup(2);
        // Once the file is duplicated onto fd 2 its own descriptor is closed; fd 2, which does not
        // carry `O_CLOEXEC` after `dup2`, is what the started programs inherit.
        const int file = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(file, 2);
        ::close(file);
        auto code = run_and_wait(
            {.program = exe, .env_overlay = {{"FAKE_GAME_RECORD", record.string()}, {"FAKE_GAME_SCRIPT", "exit:0"}}});
        ::dup2(saved, 2);
        ::close(saved);
        ASSERT_TRUE(code) << code.error().display();
        EXPECT_EQ(only_run(record)["env"]["WINEDEBUG"], std::string(row.game_sees));
        // The `wine32` hint is checked only when the player left `WINEDEBUG` unset.
        if (!row.players) {
            EXPECT_EQ(test::read_text(errors).find("wine32"), std::string::npos) << test::read_text(errors);
        }
    }
}

TEST_F(WineAgent, AProgramWineCannotStartIsAClearError) {
    // The file starts with the `MZ` bytes of a Windows program but holds nothing else, so Wine
    // cannot run it.
    const auto broken = dir.write("broken.exe", "MZ but nothing more");
    auto r = spawn_process({.program = broken});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text.starts_with("Wine could not start the game: ")) << r.error().text;
}

TEST_F(WineAgent, TheAgentEndsWithTheLauncherAndTheGameStays) {
    const auto exe = place_fake_game(dir, "game.exe");
    const auto report = dir / "pids.txt";
    // The helper program is started with the game and the report path as its two arguments.
    auto launcher = spawn_process({.program = std::filesystem::path(BM_TEST_BINARY_DIR) / "tests/wine_launcher_child",
                                   .args = {exe.string(), report.string()}});
    ASSERT_TRUE(launcher) << launcher.error().display();
    // It writes the agent's id once the game has started, or ends at once
    // when it cannot start it: either ends the wait.
    std::optional<std::uint32_t> gave_up;
    // The wait ends either when the report appears or when the launcher has exited; in the second
    // case `gave_up` keeps its exit code, unwrapped from the expected and then from the optional.
    ASSERT_TRUE(test::wait_until([&] {
        if (std::filesystem::exists(report)) return true;
        if (auto ended = launcher->try_wait(); ended && ended->has_value()) gave_up = **ended;
        return gave_up.has_value();
    }));
    // gtest evaluates the streamed message only when the assertion fails, so `*gave_up` is read
    // only when it holds a value.
    ASSERT_FALSE(gave_up) << "the stand-in launcher ended with exit code " << *gave_up;
    int agent = 0;
    // If the report cannot be read, `agent` is left at 0 and the next assertion fails.
    std::ifstream(report) >> agent;
    ASSERT_GT(agent, 0);
    int game = 0;
    ASSERT_TRUE(test::wait_until(
        [&] {
            const auto found = test::processes_with_argv0(test::wine_drive_path(exe));
            // The first process run from the game's Wine path is taken as the game.
            game = found.empty() ? 0 : found[0];
            return game > 0;
        },
        30s));
    EXPECT_TRUE(test::process_alive(agent));

    // With the launcher killed, the agent must end on its own while the game keeps running; the
    // game is killed afterwards so it does not outlive the test.
    ASSERT_TRUE(launcher->kill());
    ASSERT_TRUE(launcher->wait());
    EXPECT_TRUE(test::wait_until([&] { return !test::process_alive(agent); }, 30s)) << "no agent is left";
    EXPECT_TRUE(test::process_alive(game)) << "the game keeps running, as after a launcher exit on Windows";
    ::kill(game, SIGKILL);
}

} // namespace
} // namespace bm::platform

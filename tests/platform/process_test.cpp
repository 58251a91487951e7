/*
 * Checks process spawning and named events on the real system. Scripts written to a temporary
 * folder and marked executable stand in for programs. spawn_process and run_and_wait take a
 * SpawnSpec of program, arguments, an environment overlay and a working folder, and report a
 * Windows-style exit code. The named-event tests create, open, set and test events by name, then
 * look at /dev/shm to see which names the sweep and the exit cleanup remove.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/named_event.hpp"
#include "platform/process.hpp"
#include "support/http_server.hpp" // kLoadedDeadline
#include "support/temp_dir.hpp"

namespace bm::platform {
namespace {

// Marks the written file 0755 so the kernel will run it through its #! line.
std::filesystem::path write_script(const test::TempDir& dir, std::string_view rel, std::string_view body) {
    const auto p = dir.write(rel, body);
    ::chmod(p.c_str(), 0755);
    return p;
}

TEST(Process, PassesArgumentsEnvironmentAndFolderWithoutAShell) {
    test::TempDir dir;
    ::setenv("BM_KEEP_ME", "kept", 1);
    ::setenv("BM_REPLACE_ME", "old", 1);
    // The script writes the working folder, each argument on its own line and the two variables
    // into out.txt, a relative name, so the file turning up under work proves the cwd was applied.
    const auto script = write_script(dir, "bin/show.sh",
                                     "#!/bin/sh\n"
                                     "{ pwd; for a in \"$@\"; do echo \"arg=$a\"; done;"
                                     " echo \"keep=$BM_KEEP_ME\"; echo \"replace=$BM_REPLACE_ME\"; } > out.txt\n");
    std::filesystem::create_directories(dir / "work");
    // "$HOME" and "; echo injected" must arrive unchanged, which holds only when no shell parses
    // the arguments; the overlay replaces one inherited variable and leaves the other as it is.
    SpawnSpec spec{.program = script,
                   .args = {"a b", "$HOME", "; echo injected"},
                   .env_overlay = {{"BM_REPLACE_ME", "new"}},
                   .cwd = dir / "work"};
    auto code = run_and_wait(spec);
    ASSERT_TRUE(code) << code.error().display();
    EXPECT_EQ(*code, 0u);
    EXPECT_EQ(test::read_text(dir / "work/out.txt"), (dir / "work").string() +
                                                         "\narg=a b\narg=$HOME\narg=; echo injected\n"
                                                         "keep=kept\nreplace=new\n");
}

TEST(Process, RefusesBadEnvironmentAndReportsStartFailures) {
    test::TempDir dir;
    const auto script = write_script(dir, "ok.sh", "#!/bin/sh\nexit 0\n");
    // An empty name, a name with '=', and a name or value with an embedded NUL are each refused
    // before any process starts.
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"", "x"}, {"A=B", "x"}, {std::string("A\0B", 3), "x"}, {"A", std::string("x\0y", 3)}}) {
        EXPECT_FALSE(spawn_process({.program = script, .env_overlay = {{name, value}}}));
    }
    auto missing = spawn_process({.program = dir / "nope"});
    ASSERT_FALSE(missing);
    // A program that does not exist reports the system's message for ENOENT as the error text.
    EXPECT_EQ(missing.error().text, "No such file or directory");
}

TEST(Process, ExitCodesAndFatalSignalsMapToWindowsCodes) {
    struct Row {
        std::string body;
        std::uint32_t code;
    };
    // Normal exits pass through unchanged. A death by SEGV, ILL or ABRT yields the fixed code in
    // its row, and a death by KILL reads as exit code 1.
    const Row rows[] = {
        {"exit 0", 0},
        {"exit 1", 1},
        {"exit 200", 200},
        {"kill -SEGV $$", 0xC0000005},
        {"kill -ILL $$", 0xC000001D},
        {"kill -ABRT $$", 0xC0000409},
        {"kill -KILL $$", 1},
    };
    test::TempDir dir;
    for (const auto& row : rows) {
        const auto script = write_script(dir, "s.sh", "#!/bin/sh\n" + row.body + "\n");
        auto code = run_and_wait({.program = script});
        ASSERT_TRUE(code) << row.body;
        EXPECT_EQ(*code, row.code) << row.body;
    }
}

TEST(Process, TryWaitSeesTheEndAndKillEndsTheChild) {
    test::TempDir dir;
    // exec makes sleep take over the shell's process, so the pid that is killed is the sleeper
    // itself.
    const auto script = write_script(dir, "sleep.sh", "#!/bin/sh\nexec sleep 30\n");
    auto p = spawn_process({.program = script});
    ASSERT_TRUE(p);
    auto st = p->try_wait();
    ASSERT_TRUE(st);
    EXPECT_FALSE(st->has_value());
    ASSERT_TRUE(p->kill());
    const auto deadline = std::chrono::steady_clock::now() + test::kLoadedDeadline;
    std::optional<std::uint32_t> code;
    // Polls every 10 ms until the child's code appears or kLoadedDeadline passes, so a slow
    // machine does not fail the test.
    while (!code && std::chrono::steady_clock::now() < deadline) {
        auto r = p->try_wait();
        ASSERT_TRUE(r);
        code = *r;
        if (!code) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(code);
    // A kill reads as code 1, as in the KILL row above, and exit_code afterwards returns the same
    // code that try_wait reported.
    EXPECT_EQ(*code, 1u);
    EXPECT_EQ(p->exit_code(), code);
}

TEST(Process, AWindowsProgramWithoutWineIsAClearError) {
    test::TempDir dir;
    const auto exe = dir.write("game/Game.exe", "MZ\x90\x00 not really a program");
    ::setenv("PATH", (dir / "empty").c_str(), 1);
    auto r = spawn_process({.program = exe, .args = {"-x"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Wine is not installed; it is needed for the Windows program " + exe.string());
}

TEST(NamedEvent, ManualResetEventsSharedByName) {
    const std::string name = "Local\\BmTest-" + std::to_string(::getpid()) + "-ready";
    // The "Local\\" prefix becomes a single leading slash, and any other slash or backslash
    // becomes an underscore.
    EXPECT_EQ(named_event_os_name(name), "/BmTest-" + std::to_string(::getpid()) + "-ready");
    EXPECT_EQ(named_event_os_name("a/b\\c"), "/a_b_c");

    auto created = create_named_event(name);
    ASSERT_TRUE(created);
    EXPECT_FALSE(created->is_set());
    EXPECT_FALSE(create_named_event(name)) << "a name in use is never taken over";

    auto opened = open_named_event(name);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->set());
    ASSERT_TRUE(opened->set());
    EXPECT_TRUE(created->is_set());
    EXPECT_TRUE(created->is_set()) << "testing does not reset it";
    EXPECT_FALSE(open_named_event("Local\\BmTest-never-created"));
}

// Looks for /dev/shm/sem. followed by the OS name without its leading slash, which is where the
// named semaphore for that name shows up.
bool in_shm(const std::string& os_name) { return std::filesystem::exists("/dev/shm/sem." + os_name.substr(1)); }

TEST(NamedEvent, NamesLeaveWithTheProcessAndThoseOfDeadProcessesAreSwept) {
    const std::string prefix = "Local\\BmSweep-";
    // A launcher that was killed: its names stay behind.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const auto a = create_named_event(prefix + std::to_string(::getpid()) + "-1-ready");
        const auto b = create_named_event(prefix + std::to_string(::getpid()) + "-1-failed");
        ::_exit(a && b ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const std::string dead = named_event_os_name(prefix + std::to_string(child) + "-1-ready");
    ASSERT_TRUE(in_shm(dead));

    // This process is alive: its own names are never swept.
    const std::string mine_name = prefix + std::to_string(::getpid()) + "-2-ready";
    auto mine = create_named_event(mine_name);
    ASSERT_TRUE(mine);
    // The sweep removes both names of the dead child and counts them; the name holding this
    // process's live pid is kept.
    EXPECT_EQ(unlink_stale_named_events(prefix), 2);
    EXPECT_FALSE(in_shm(dead));
    EXPECT_TRUE(in_shm(named_event_os_name(mine_name)));

    // On the way out the name goes, the open handles keep working.
    auto opened = open_named_event(mine_name);
    ASSERT_TRUE(opened);
    // Unlinking removes only the names, so handles that are already open go on setting and testing
    // the event.
    unlink_created_named_events();
    EXPECT_FALSE(in_shm(named_event_os_name(mine_name)));
    EXPECT_TRUE(opened->set());
    EXPECT_TRUE(mine->is_set());
}

} // namespace
} // namespace bm::platform

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>

#include "support/temp_dir.hpp"
#include "support/zip_check.hpp"

namespace bm {
namespace {

struct Run {
    int exit_code;
    std::string stderr_text;
};

std::filesystem::path launcher_copy_in(const test::TempDir& dir) {
    auto exe = dir / "brightmere";
    std::filesystem::copy_file(std::filesystem::path(BM_TEST_BINARY_DIR) / "brightmere", exe,
                               std::filesystem::copy_options::overwrite_existing);
    return exe;
}

// Runs a copy of the launcher binary placed in `dir`, so launcher.json is looked
// up beside it; without a display unless `display` names one (that none
// serves), so no message window waits for a player.
Run run_launcher_in(const test::TempDir& dir, const std::string& display = "") {
    const auto exe = launcher_copy_in(dir);
    const auto err = dir / "stderr.txt";
    const std::string display_env = display.empty() ? "-u DISPLAY" : "DISPLAY='" + display + "'";
    const std::string cmd = "env -u WAYLAND_DISPLAY " + display_env + " '" + exe.string() + "' 2>'" + err.string() +
                            "' >/dev/null </dev/null";
    const int status = std::system(cmd.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, test::read_text(err)};
}

TEST(ProcessEntry, MissingOrInvalidConfigEndsWithExitCode2) {
    struct Row {
        const char* content; // nullptr: no file
        const char* message;
    };
    const Row rows[] = {
        {nullptr, "launcher.json: config: cannot read "},
        {"{", "launcher.json: config: "},
        {R"({"server":"ftp://x"})", "launcher.json: config: server must be an http(s) URL\n"},
    };
    for (const auto& row : rows) {
        test::TempDir dir;
        if (row.content) dir.write("launcher.json", row.content);
        const auto r = run_launcher_in(dir);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_TRUE(r.stderr_text.starts_with(row.message)) << r.stderr_text;
        EXPECT_EQ(r.stderr_text.find("message window"), std::string::npos) << r.stderr_text;
    }
}

// A display that refuses the connection (an X server resetting as another
// program leaves it does so for a moment): the reason is still logged, and so
// is that nobody saw it.
TEST(ProcessEntry, ADisplayThatCannotBeOpenedIsLoggedAsUnseen) {
    test::TempDir dir;
    dir.write("launcher.json", "{");
    const auto r = run_launcher_in(dir, ":65000");
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_TRUE(r.stderr_text.starts_with("launcher.json: config: ")) << r.stderr_text;
    const auto unseen = r.stderr_text.find("\nmessage window not shown: ");
    ASSERT_NE(unseen, std::string::npos) << r.stderr_text;
    EXPECT_NE(r.stderr_text.find("display :65000", unseen), std::string::npos) << r.stderr_text;
}

// How a launcher that ended did so, for the failure message.
std::string how_it_ended(int status) {
    if (WIFEXITED(status)) return "exited with code " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("killed by signal ") + ::strsignal(WTERMSIG(status)) +
               (WCOREDUMP(status) ? " (core dumped)" : "");
    return "wait status " + std::to_string(status);
}

// Standard output of a shell command line, whatever its exit status.
std::string output_of(const std::string& cmd) { return test::run_capture(cmd + "; true").value_or(""); }

// Started from the desktop entry nobody reads standard error: with a display,
// the reason waits in a message window of the launcher's own.
TEST(ProcessEntry, WithADisplayAStartFailureIsShownInAMessageWindow) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display";
    test::TempDir dir;
    dir.write("launcher.json", "{");
    const auto exe = launcher_copy_in(dir);
    const auto err = dir / "stderr.txt";
    const std::string cmd = "exec '" + exe.string() + "' 2>'" + err.string() + "' >/dev/null </dev/null";
    pid_t pid = 0;
    const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
    ASSERT_EQ(::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);

    // The top-level windows of this process, by the process id GTK records.
    const std::string find = "for w in $(xwininfo -root -children | sed -n 's/^ *\\(0x[0-9a-f]*\\) .*/\\1/p'); do "
                             "xprop -id $w _NET_WM_PID 2>/dev/null | grep -q '= " +
                             std::to_string(pid) + "$' && xprop -id $w _NET_WM_NAME WM_CLASS; done";
    std::string window;
    int status = 0;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // GTK's hidden leader window comes first; the message window is titled.
    const auto shown = [&] { return window.find("\"Brightmere\"") != std::string::npos; };
    while (!shown() && std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            break;
        }
        window = output_of(find);
        if (!shown()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const std::string said = test::read_text(err);
    EXPECT_FALSE(ended) << "the launcher ended without showing why: it " << how_it_ended(status)
                        << ", its standard error:\n"
                        << said;
    EXPECT_TRUE(shown()) << window;
    EXPECT_TRUE(said.starts_with("launcher.json: config: ")) << said;
    if (!ended) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, &status, 0);
    }
}

} // namespace
} // namespace bm

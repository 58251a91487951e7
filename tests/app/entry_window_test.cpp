// The entry's paths once the configuration is loaded.
#include <gtest/gtest.h>

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>

#include "platform/env.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace bm {
namespace {

// A copy of the launcher with a configuration naming a closed port beside it,
// and a runtime folder of its own.
std::filesystem::path launcher_beside_its_config(const test::TempDir& dir) {
    dir.write("launcher.json", R"({"server":"http://127.0.0.1:9"})");
    const auto exe = dir / "brightmere";
    std::filesystem::copy_file(std::filesystem::path(BM_TEST_BINARY_DIR) / "brightmere", exe);
    std::filesystem::create_directories(dir / "runtime");
    return exe;
}

TEST(ProcessEntry, WindowLayerFailureEndsWithExitCode101AndItsMessage) {
    test::TempDir dir;
    const auto exe = launcher_beside_its_config(dir);
    const auto err = dir / "stderr.txt";
    // No display to open a window on.
    const std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY XDG_RUNTIME_DIR='" + (dir / "runtime").string() +
                            "' XDG_DATA_HOME='" + (dir / "data").string() + "' '" + exe.string() + "' 2>'" +
                            err.string() + "' >/dev/null </dev/null";
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 101);
    EXPECT_NE(test::read_text(err).find("error while running the launcher: io: cannot open a display"),
              std::string::npos)
        << test::read_text(err);
}

// Without a data folder the window opens, and the start-up hook, which alone
// resolves the folder, stops the program with its own words; the message
// window says what to do.
TEST(ProcessEntry, NoDataFolderStopsTheStartupHook) {
    if (!platform::env("DISPLAY")) GTEST_SKIP() << "needs a display (the test command runs under xvfb-run)";
    test::TempDir dir;
    const auto exe = launcher_beside_its_config(dir);
    const auto err = dir / "stderr.txt";
    // Neither HOME nor XDG_DATA_HOME: no data folder.
    const std::string cmd = "exec env -u HOME -u XDG_DATA_HOME XDG_RUNTIME_DIR='" + (dir / "runtime").string() + "' '" +
                            exe.string() + "' 2>'" + err.string() + "' >/dev/null </dev/null";
    pid_t pid = 0;
    const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
    ASSERT_EQ(::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    int status = 0;
    bool ended = false;
    const bool said = test::wait_until(
        [&] {
            if (!ended && ::waitpid(pid, &status, WNOHANG) == pid) ended = true;
            return ended || test::read_text(err).find("Failed to setup app: ") != std::string::npos;
        },
        std::chrono::seconds(30));
    // The message window waits for a player: it goes with the launcher.
    if (!ended) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, &status, 0);
    }
    const std::string text = test::read_text(err);
    EXPECT_TRUE(said) << text;
    EXPECT_NE(text.find("Failed to setup app: io: "), std::string::npos) << text;
    EXPECT_EQ(text.find("error while running the launcher"), std::string::npos) << text;
    if (ended) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 101) << status;
    }
}

} // namespace
} // namespace bm

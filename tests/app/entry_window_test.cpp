// The entry's paths once the configuration is loaded.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "platform/env.hpp"
#include "support/http_server.hpp"
#include "support/message_window.hpp"
#include "support/temp_dir.hpp"

namespace bm {
namespace {

namespace fs = std::filesystem;

// A copy of the launcher with a configuration naming a closed port beside it,
// and a runtime folder of its own.
std::filesystem::path launcher_beside_its_config(const test::TempDir& dir) {
    dir.write("launcher.json", R"({"server":"http://127.0.0.1:9"})");
    auto exe = dir / "brightmere";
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

// A start that stops says why in its message window, in words for its cause:
// without a data folder the window opens and the start-up hook, which alone
// resolves the folder, stops the program; without a thread for the start-up
// it cannot even begin. Either way the program ends with 101 once the player
// has closed the message.
TEST(ProcessEntry, AStartThatStopsSaysWhyInItsMessageWindow) {
    if (!platform::env("DISPLAY")) GTEST_SKIP() << "needs a display (the test command runs under xvfb-run)";
    const auto driven = fs::path(BM_TEST_BINARY_DIR) / "tests" / "brightmere_driven";
    if (!fs::exists(driven)) GTEST_SKIP() << "the launcher's test build is built with -DBM_TEST_HOOKS=ON";
    const struct Row {
        const char* cause;
        bool data_folder;         // else neither HOME nor XDG_DATA_HOME
        const char* thread_fault; // the thread whose start fails, if any
        const char* logged;
        const char* sentence;
    } rows[] = {
        {"no data folder", false, "", "Failed to setup app: io: ",
         "启动器无法准备它存放设置和记录的文件夹。请确认你的主目录存在并且可以写入、"
         "磁盘没有写满，然后重新打开启动器。"},
        {"no thread for the start-up", true, "start-up",
         "Failed to setup app: io: cannot start the start-up thread: Resource temporarily unavailable",
         "系统资源不足。请关闭一些程序后重试。"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.cause);
        test::TempDir dir;
        dir.write("launcher.json", R"({"server":"http://127.0.0.1:9"})");
        fs::copy_file(driven, dir / "brightmere");
        fs::create_directories(dir / "runtime");
        const std::string data =
            row.data_folder ? "XDG_DATA_HOME='" + (dir / "data").string() + "'" : "-u HOME -u XDG_DATA_HOME";
        const auto run = test::run_reading_message_windows(dir / "brightmere",
                                                           data + " BM_TEST_THREAD_FAULT='" + row.thread_fault +
                                                               "' XDG_RUNTIME_DIR='" + (dir / "runtime").string() + "'",
                                                           test::kLoadedDeadline);
        EXPECT_EQ(run.exit_code, 101) << run.stderr_text;
        EXPECT_EQ(run.shown, std::string("Brightmere 启动器无法启动\n") + row.sentence + "\n") << run.stderr_text;
        EXPECT_NE(run.stderr_text.find(row.logged), std::string::npos) << run.stderr_text;
    }
}

} // namespace
} // namespace bm

// The entry's paths once the configuration is loaded.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "support/temp_dir.hpp"

namespace bm {
namespace {

TEST(ProcessEntry, WindowLayerFailureEndsWithExitCode101AndItsMessage) {
    test::TempDir dir;
    dir.write("launcher.json", R"({"server":"http://127.0.0.1:9"})");
    const auto exe = dir / "brightmere";
    std::filesystem::copy_file(std::filesystem::path(BM_TEST_BINARY_DIR) / "brightmere", exe);
    std::filesystem::create_directories(dir / "runtime");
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

} // namespace
} // namespace bm

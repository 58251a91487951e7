#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/env.hpp"
#include "platform/paths.hpp"

namespace bm {
namespace {

void set_or_unset(const char* name, const char* value) {
    if (value)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

TEST(PlatformPaths, DataFolderFollowsXdgThenHome) {
    struct Row {
        const char* xdg;
        const char* home;
        const char* expected; // nullptr: an error
    };
    const Row rows[] = {
        {"/xdg", "/home/p", "/xdg/cn.brightmere.launcher"},
        {"relative/xdg", "/home/p", "/home/p/.local/share/cn.brightmere.launcher"},
        {"", "/home/p", "/home/p/.local/share/cn.brightmere.launcher"},
        {nullptr, "/home/p", "/home/p/.local/share/cn.brightmere.launcher"},
        {nullptr, nullptr, nullptr},
        {nullptr, "", nullptr},
    };
    for (const auto& row : rows) {
        set_or_unset("XDG_DATA_HOME", row.xdg);
        set_or_unset("HOME", row.home);
        auto dir = platform::data_dir();
        if (row.expected) {
            ASSERT_TRUE(dir) << dir.error().display();
            EXPECT_EQ(dir->string(), row.expected);
        } else {
            EXPECT_FALSE(dir);
        }
    }
}

TEST(PlatformPaths, EnvironmentTellsUnsetFromEmpty) {
    ::setenv("QUILLANE_X", "", 1);
    EXPECT_EQ(platform::env("QUILLANE_X"), "");
    EXPECT_FALSE(platform::env_flag("QUILLANE_X"));
    ::setenv("QUILLANE_X", "1", 1);
    EXPECT_TRUE(platform::env_flag("QUILLANE_X"));
    ::setenv("QUILLANE_X", "true", 1);
    EXPECT_FALSE(platform::env_flag("QUILLANE_X"));
    ::unsetenv("QUILLANE_X");
    EXPECT_FALSE(platform::env("QUILLANE_X").has_value());
}

TEST(PlatformPaths, ExecutablePathIsThisProgram) {
    auto exe = platform::executable_path();
    ASSERT_TRUE(exe);
    EXPECT_EQ(exe->filename(), "platform_paths_test");
}

} // namespace
} // namespace bm

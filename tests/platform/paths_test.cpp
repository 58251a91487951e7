/*
 * Checks the platform helpers for paths and the environment against the live process environment
 * and a temporary folder. data_dir is resolved from XDG_DATA_HOME, then HOME. ensure_private_dir
 * and write_file_atomic are judged by the file modes and links they leave behind. Variables set
 * here stay set in the process after each test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "support/temp_dir.hpp"

namespace bm {
namespace {

// A null value removes the variable; anything else, the empty string included, is set with
// overwrite on.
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
    // Only an absolute XDG_DATA_HOME is used. A relative, empty or unset one falls back to
    // HOME/.local/share, and with HOME unset or empty there is no folder at all.
    const Row rows[] = {
        {"/xdg", "/home/p", "/xdg/cn.brightmere.launcher"},
        {"relative/xdg", "/home/p", "/home/p/.local/share/cn.brightmere.launcher"},
        {"", "/home/p", "/home/p/.local/share/cn.brightmere.launcher"},
        {nullptr, "/home/p", "/home/p/.local/share/cn.brightmere.launcher"},
        {nullptr, nullptr, nullptr},
        {nullptr, "", nullptr},
    };
    for (const auto& row : rows) {
        // Both variables are set on every row, so no row inherits a value from the row before it.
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
    // env keeps an empty value apart from an unset one, while env_flag is true only for "1" of the
    // three values tried here.
    EXPECT_EQ(platform::env("QUILLANE_X"), "");
    EXPECT_FALSE(platform::env_flag("QUILLANE_X"));
    ::setenv("QUILLANE_X", "1", 1);
    EXPECT_TRUE(platform::env_flag("QUILLANE_X"));
    ::setenv("QUILLANE_X", "true", 1);
    EXPECT_FALSE(platform::env_flag("QUILLANE_X"));
    ::unsetenv("QUILLANE_X");
    EXPECT_FALSE(platform::env("QUILLANE_X").has_value());
}

TEST(PlatformPaths, DataFolderIsMadePrivateAndItsStateFilesTooEvenOverALeftover) {
    test::TempDir t;
    const auto fresh = t / "share" / "cn.brightmere.launcher";
    const auto older = t / "older";
    std::filesystem::create_directories(older);
    ::chmod(older.c_str(), 0755);
    // The fresh path does not exist yet and needs its parents made; the older one exists at 0755
    // and must be narrowed to 0700.
    for (const auto& dir : {fresh, older}) {
        platform::ensure_private_dir(dir);
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
    }
    // A temporary file left behind by an older version keeps no wider mode.
    t.write("older/settings.json.tmp", "old");
    ::chmod((older / "settings.json.tmp").c_str(), 0644);
    ASSERT_TRUE(platform::write_file_atomic(older / "settings.json", older / "settings.json.tmp", "{}"));
    struct stat st {};
    ASSERT_EQ(::stat((older / "settings.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A link planted at the temporary name is replaced, never written through.
    std::filesystem::create_symlink(t / "elsewhere", older / "settings.json.tmp");
    ASSERT_TRUE(platform::write_file_atomic(older / "settings.json", older / "settings.json.tmp", "{\"a\":1}"));
    // The link points at a name that does not exist, so its absence afterwards shows the write
    // replaced the link instead of creating its target.
    EXPECT_FALSE(std::filesystem::exists(t / "elsewhere"));
    EXPECT_EQ(test::read_text(older / "settings.json"), "{\"a\":1}");
}

TEST(PlatformPaths, ExecutablePathIsThisProgram) {
    auto exe = platform::executable_path();
    ASSERT_TRUE(exe);
    EXPECT_EQ(exe->filename(), "platform_paths_test");
}

} // namespace
} // namespace bm

// The game's Wine prefix: where it is, how it is made on first need, and what
// the player sees when that cannot be done. Fake `wine`/`wineboot` programs
// on PATH stand in for a broken Wine; the shared prefix of the run is a real
// fresh `wineboot -i`.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "launch/runtime.hpp"
#include "platform/fs.hpp"
#include "platform/windows_dirs.hpp"
#include "support/fs_faults.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/wine_prefix.hpp"

namespace bm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(WinePrefix, ThePlayersWinePrefixElseOurOwnNeverTheHomeOne) {
    struct Row {
        const char* name;
        const char* wineprefix; // nullptr: unset
        const char* data_home;
        std::optional<fs::path> expected; // none: an error naming WINEPREFIX
    } rows[] = {
        {"the player's prefix", "/games/prefix", "/data", fs::path("/games/prefix")},
        {"unset", nullptr, "/data", fs::path("/data/cn.brightmere.launcher/wine")},
        {"empty", "", "/data", fs::path("/data/cn.brightmere.launcher/wine")},
        {"relative", "games/prefix", "/data", std::nullopt},
    };
    test::ScopedEnv home("HOME", "/home/player");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::ScopedEnv prefix("WINEPREFIX", row.wineprefix);
        test::ScopedEnv data("XDG_DATA_HOME", row.data_home);
        const auto got = platform::wine_prefix();
        if (row.expected) {
            ASSERT_TRUE(got) << got.error().display();
            EXPECT_EQ(*got, *row.expected);
        } else {
            ASSERT_FALSE(got);
            EXPECT_NE(got.error().display().find("WINEPREFIX must be an absolute path"), std::string::npos)
                << got.error().display();
        }
    }
}

TEST(WinePrefix, WindowsFoldersLieInThatPrefix) {
    test::TempDir dir;
    test::ScopedEnv prefix("WINEPREFIX", nullptr);
    test::ScopedEnv data("XDG_DATA_HOME", dir.path().c_str());
    test::ScopedEnv user("USER", nullptr); // Wine then names the folder after the account
    for (const char* var : {"SystemRoot", "windir", "LOCALAPPDATA"})
        ::unsetenv(var);
    const auto ours = dir / "cn.brightmere.launcher/wine";
    EXPECT_EQ(platform::windows_dir(), ours / "drive_c/windows");
    EXPECT_EQ(platform::local_app_data_dir(), std::nullopt) << "no prefix yet, no game data";
    fs::create_directories(ours / "drive_c/windows/system32");
    EXPECT_EQ(platform::windows_system_dir(), ours / "drive_c/windows/system32");
    const auto local = platform::local_app_data_dir();
    ASSERT_TRUE(local);
    EXPECT_EQ(local->parent_path().parent_path().parent_path(), ours / "drive_c/users");
    EXPECT_EQ(local->filename(), "Local");
    EXPECT_FALSE(local->parent_path().parent_path().filename().empty());
}

// A folder of fake Wine programs that is the whole PATH.
struct FakeWine {
    test::TempDir dir;
    std::optional<test::ScopedEnv> path;

    // `wineboot` runs `script` (sh); none: no wineboot at all.
    explicit FakeWine(const std::optional<std::string>& script, bool with_wine = true) {
        fs::create_directories(dir / "bin");
        if (with_wine) program("wine", "exit 0\n");
        if (script) program("wineboot", *script);
        path.emplace("PATH", (dir / "bin").c_str());
    }
    void program(const char* name, const std::string& body) const {
        const auto p = dir.write(std::string("bin/") + name, "#!/bin/sh\n" + body);
        fs::permissions(p, fs::perms::owner_all);
    }
};

// What a wineboot that works leaves behind.
// (PATH holds only the fakes: other programs by their full path.)
const std::string kBootScript = "/usr/bin/env > \"$WINEPREFIX.env\"; echo \"$@\" > \"$WINEPREFIX.args\"\n"
                                "/bin/mkdir -p \"$WINEPREFIX/drive_c/windows/system32\"\n"
                                "/usr/bin/touch \"$WINEPREFIX/.update-timestamp\"\n";

// Without add-on prompts, and without a display: Wine's own English window
// saying the prefix is being updated would cover the launcher's page. The
// boot's Wine services, which draw on no display, have ended before the game
// may start.
TEST(WinePrefix, MadeOnceWithWinebootWithoutAddOnPromptsOrWindows) {
    FakeWine wine(kBootScript);
    wine.program("wineserver", "echo \"$@\" >> \"$WINEPREFIX.server\"\n");
    test::ScopedEnv display("DISPLAY", ":99");
    test::ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-9");
    const auto prefix = wine.dir / "data/wine";
    platform::WineBoots boots;
    auto made = boots.prepare(prefix);
    ASSERT_TRUE(made) << made.error().display();
    EXPECT_EQ(*made, prefix);
    EXPECT_TRUE(platform::wine_prefix_made(prefix));
    EXPECT_EQ(test::read_text(wine.dir / "data/wine.args"), "-i\n");
    const auto env = "\n" + test::read_text(wine.dir / "data/wine.env");
    EXPECT_NE(env.find("\nWINEPREFIX=" + prefix.string() + "\n"), std::string::npos);
    EXPECT_NE(env.find("\nWINEDLLOVERRIDES=mscoree,mshtml=\n"), std::string::npos);
    EXPECT_EQ(env.find("\nDISPLAY="), std::string::npos) << env;
    EXPECT_EQ(env.find("\nWAYLAND_DISPLAY="), std::string::npos) << env;
    EXPECT_EQ(test::read_text(wine.dir / "data/wine.server"), "-w\n") << "waited for the boot's Wine to end";

    // Made once: a second call does not run wineboot again.
    fs::remove(wine.dir / "data/wine.args");
    ASSERT_TRUE(boots.prepare(prefix));
    EXPECT_FALSE(fs::exists(wine.dir / "data/wine.args"));
}

TEST(WinePrefix, BadInputIsAClearErrorNamingWineAndNoHang) {
    struct Row {
        const char* name;
        std::optional<std::string> wineboot; // its script; none: not installed
        bool with_wine;
        const char* prefix_is;  // "file", "read-only" or "" (a folder to make)
        const char* error_part; // in the error the page shows
    } rows[] = {
        {"no Wine", std::nullopt, false, "", "Wine is not installed"},
        {"no wineboot", std::nullopt, true, "", "wineboot was not found"},
        {"WINEPREFIX is a file", kBootScript, true, "file", "WINEPREFIX names a file, not a folder"},
        {"read-only folder", kBootScript, true, "read-only", "Read-only file system"},
        {"wineboot fails", std::string("echo broken >&2; exit 3\n"), true, "", "wineboot ended with exit code 3"},
        {"wineboot makes nothing", std::string("exit 0\n"), true, "", "wineboot ended without making it"},
        {"wineboot hangs", std::string("exec /bin/sleep 120\n"), true, "", "wineboot did not finish within 1 s"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeWine wine(row.wineboot, row.with_wine);
        const auto prefix = wine.dir / "data/wine";
        if (std::string_view(row.prefix_is) == "file") wine.dir.write("data/wine", "not a folder");
        // Read-only folders stop no root: the file system's answer is injected.
        test::FsFaults faults;
        if (std::string_view(row.prefix_is) == "read-only")
            faults.set([&](platform::FsOp op, const fs::path& p) {
                return op == platform::FsOp::Mkdir && p == prefix ? EROFS : 0;
            });
        platform::WineBoots boots;
        const auto started = std::chrono::steady_clock::now();
        auto made = boots.prepare(prefix, 1s);
        faults.clear();
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().kind, CoreError::Kind::Launch);
        const auto text = error_to_ui_string(made.error());
        EXPECT_NE(text.find(row.error_part), std::string::npos) << text;
        EXPECT_NE(text.find("Wine"), std::string::npos) << text;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
        EXPECT_FALSE(platform::wine_prefix_made(prefix));

        // The start right after a failed check gets the same answer at once.
        const auto again_started = std::chrono::steady_clock::now();
        auto again = boots.prepare(prefix, 1s);
        ASSERT_FALSE(again);
        EXPECT_EQ(error_to_ui_string(again.error()), text);
        EXPECT_LT(std::chrono::steady_clock::now() - again_started, 500ms);
    }
}

TEST(WinePrefix, AFreshPrefixHasTheRuntimesTheGameChecksFor) {
    ASSERT_TRUE(test::use_test_wine_prefix());
    for (const char* var : {"SystemRoot", "windir"})
        ::unsetenv(var);
    test::TempDir game;
    fs::create_directories(game / "MarrowgateGame/Binaries/Win64");
    const auto missing = check_missing_runtimes(game.path());
    ASSERT_TRUE(missing) << missing.error().display();
    EXPECT_EQ(*missing, std::vector<std::string>{}) << "Wine's own stand-ins count as installed";
}

} // namespace
} // namespace bm

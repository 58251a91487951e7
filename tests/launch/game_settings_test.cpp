/*
 * Tests the game settings file handling: where game_settings_path looks, how
 * parse_settings_version finds the version, when check_game_settings reports an issue and what
 * token it carries, and how fix_game_settings moves the file to a backup. Each case writes into
 * its own TempDir, sometimes making the file read-only with chmod 0444. FsFaults injects a rename
 * failure to show that a failed fix leaves the file as it was and leaves no backup behind.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "launch/game_settings.hpp"
#include "platform/fs.hpp"
#include "support/fs_faults.hpp"
#include "support/temp_dir.hpp"

namespace bm {
namespace {

TEST(GameSettings, PathFollowsTheGameLogFolder) {
    ::setenv("LOCALAPPDATA", "/home/p/Local", 1);
    // With LOCALAPPDATA set, the path is that folder joined with the fixed game subpath. With it
    // unset, HOME pointing nowhere and no WINEPREFIX, there is no path at all.
    EXPECT_EQ(game_settings_path(),
              std::filesystem::path("/home/p/Local/MarrowgateGame/Saved/Config/WindowsClient/GameUserSettings.ini"));
    ::unsetenv("LOCALAPPDATA");
    ::setenv("HOME", "/nonexistent-home", 1);
    ::unsetenv("WINEPREFIX");
    EXPECT_EQ(game_settings_path(), std::nullopt);
}

TEST(GameSettings, VersionIsReadFromTheFirstCountingSection) {
    // Each row pairs file text with the version it must yield, or nullopt when none counts.
    struct Row {
        const char* text;
        std::optional<std::uint32_t> version;
    };
    // The rows fix these rules. Only the first counting section is read, and its section header is
    // case-sensitive. A Version line before any header, or after the next header, is ignored. The
    // key is case-sensitive, so version=3 is skipped and Version=4 is read. The first Version line
    // decides even when it is bad, so abc then 26 gives nullopt. Plain, no-break and ideographic
    // spaces are trimmed, and CRLF works. A leading + is allowed, but an empty value, a bare +, or
    // a negative number is not. 4294967295 fits in 32 bits, while 4294967296 overflows and is
    // rejected.
    const Row rows[] = {
        {"[/Script/Marrowgate.MarrowgateUserSettings]\nVersion=26\n", 26},
        {"[/Script/Engine.GameUserSettings]\r\nVersion=25\r\n", 25},
        {"Version=25\n[GameUserSettings]\n", std::nullopt},
        {"[Other]\nVersion=25\n", std::nullopt},
        {"[GameUserSettings]\n  Version=  +7  \n", 7},
        {"[GameUserSettings]\nVersion=abc\nVersion=26\n", std::nullopt},
        {"[GameUserSettings]\nVersion=25\n[GameUserSettings]\nVersion=26\n", 25},
        {"[Other]\nVersion=1\n[GameUserSettings]\nversion=3\nVersion=4\n", 4},
        {"[GameUserSettings]\n[Other]\nVersion=4\n", std::nullopt},
        {"[gameusersettings]\nVersion=4\n", std::nullopt},
        {"[GameUserSettings]\nVersion=\n", std::nullopt},
        {"[GameUserSettings]\nVersion=+\n", std::nullopt},
        {"[GameUserSettings]\nVersion=-1\n", std::nullopt},
        {"[GameUserSettings]\nVersion=4294967295\n", 4294967295u},
        {"[GameUserSettings]\nVersion=4294967296\n", std::nullopt},
        {"[GameUserSettings]\n\xC2\xA0Version=9\xE3\x80\x80\n", 9},
        {"", std::nullopt},
    };
    // The row text is streamed on failure, so a failing row identifies itself.
    for (const auto& row : rows)
        EXPECT_EQ(parse_settings_version(row.text), row.version) << row.text;
}

// An issue is raised for a version older than current, or for a read-only file, even one whose
// version is unreadable. A UTF-16 file with a byte-order mark gives no issue even when read-only.
TEST(GameSettings, CheckReportsOnlyWhatMakesTheGameDropSettings) {
    struct Row {
        const char* name;
        std::string content;
        bool readonly;
        bool issue;
        std::optional<std::uint32_t> version;
    };
    // 26 is the current version in these rows; 25 counts as older.
    const std::string v26 = "[/Script/Engine.GameUserSettings]\nVersion=26\n";
    const Row rows[] = {
        {"current, writable", v26, false, false, std::nullopt},
        {"older, writable", "[GameUserSettings]\nVersion=25\n", false, true, 25},
        {"no version line", "[GameUserSettings]\nResolutionX=1\n", false, false, std::nullopt},
        {"version outside a counting section", "[Other]\nVersion=3\n", false, false, std::nullopt},
        {"current, read-only", v26, true, true, 26},
        {"letters, read-only", "[GameUserSettings]\nVersion=x\n", true, true, std::nullopt},
        {"letters, writable", "[GameUserSettings]\nVersion=x\n", false, false, std::nullopt},
        {"UTF-16 text", std::string("\xFF\xFE[\0G\0", 6), true, false, std::nullopt},
    };
    for (const auto& row : rows) {
        test::TempDir dir;
        const auto p = dir.write("GameUserSettings.ini", row.content);
        // 0444 clears every write bit, which is the state the readonly field must report.
        if (row.readonly) ::chmod(p.c_str(), 0444);
        // An issue carries the path, the parsed version (nullopt when the file is only flagged as
        // read-only), and the readonly flag.
        auto issue = check_game_settings(p);
        ASSERT_EQ(issue.has_value(), row.issue) << row.name;
        if (!issue) continue;
        EXPECT_EQ(issue->path, p);
        EXPECT_EQ(issue->version, row.version) << row.name;
        EXPECT_EQ(issue->readonly, row.readonly) << row.name;
    }
}

TEST(GameSettings, TokenIsSizeAndWriteTimeAndFollowsChanges) {
    test::TempDir dir;
    const auto p = dir.write("GameUserSettings.ini", "[GameUserSettings]\nVersion=25\n");
    // UTIME_OMIT keeps the access time; only the modification time is set, to 1700000000 s plus
    // 123456789 ns.
    const timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 123'456'789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    auto issue = check_game_settings(p);
    ASSERT_TRUE(issue);
    // The token is the size, a dash, then the mtime in nanoseconds: the text is 30 bytes, and
    // 1700000000 s × 10^9 + 123456789 gives 1700000000123456789.
    EXPECT_EQ(issue->token, "30-1700000000123456789");

    // The new text is 31 bytes with a fresh mtime, so the token must change.
    dir.write("GameUserSettings.ini", "[GameUserSettings]\nVersion=24\n\n");
    auto changed = check_game_settings(p);
    ASSERT_TRUE(changed);
    EXPECT_NE(changed->token, issue->token);
}

TEST(GameSettings, NothingToCheckIsNoIssue) {
    test::TempDir dir;
    // A missing file, a directory, and a symlink to a directory all give no issue rather than an
    // error.
    EXPECT_FALSE(check_game_settings(dir / "missing.ini"));
    std::filesystem::create_directories(dir / "folder.ini");
    EXPECT_FALSE(check_game_settings(dir / "folder.ini"));
    std::filesystem::create_directory_symlink(dir / "folder.ini", dir / "link.ini");
    EXPECT_FALSE(check_game_settings(dir / "link.ini"));
}

TEST(GameSettings, FixMovesTheFileToAFreeBackupName) {
    test::TempDir dir;
    // 1709251199 s is 2024-02-29 23:59:59 UTC, which gives the backup suffix 20240229-235959.
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'709'251'199));
    const auto p = dir.write("GameUserSettings.ini", "[GameUserSettings]\nVersion=25\n");
    ::chmod(p.c_str(), 0444);

    auto first = fix_game_settings(p, now);
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(*first, dir / "GameUserSettings.ini.bak-20240229-235959");
    EXPECT_FALSE(std::filesystem::exists(p));
    // The backup has its owner write bit set back on, even though the file was moved read-only.
    EXPECT_TRUE((std::filesystem::status(*first).permissions() & std::filesystem::perms::owner_write) !=
                std::filesystem::perms::none);
    EXPECT_EQ(test::read_text(*first), "[GameUserSettings]\nVersion=25\n");

    // When the stamped name is taken, the fix appends -2, then -3, instead of overwriting.
    for (const char* expected :
         {"GameUserSettings.ini.bak-20240229-235959-2", "GameUserSettings.ini.bak-20240229-235959-3"}) {
        dir.write("GameUserSettings.ini", "again");
        auto next = fix_game_settings(p, now);
        ASSERT_TRUE(next);
        EXPECT_EQ(next->filename(), expected);
    }
    EXPECT_EQ(test::read_text(*first), "[GameUserSettings]\nVersion=25\n") << "an older backup is never replaced";
}

TEST(GameSettings, FixFailuresAreIoErrorsAndKeepTheFile) {
    test::TempDir dir;
    // A missing file is an Io error, not a no-op.
    EXPECT_TRUE(fix_game_settings(dir / "missing.ini").error().is(CoreError::Kind::Io));

    const auto p = dir.write("GameUserSettings.ini", "x");
    ::chmod(p.c_str(), 0444);
    bm::test::FsFaults faults(
        [](platform::FsOp op, const std::filesystem::path&) { return op == platform::FsOp::Rename ? EXDEV : 0; });
    auto r = fix_game_settings(p);
    // Faults are cleared before the file is read back, so the checks below run without them.
    faults.clear();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(CoreError::Kind::Io));
    EXPECT_EQ(test::read_text(p), "x");
    // The first entry in the folder is the untouched original, with no backup copy beside it.
    EXPECT_EQ(std::filesystem::directory_iterator(dir.path())->path(), p) << "no backup left behind";
}

} // namespace
} // namespace bm

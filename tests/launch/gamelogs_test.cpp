/*
 * Tests where the launcher looks for the game's log folder and crash folder, how it picks the
 * patch client log that holds a given marker, and how it prints UTC timestamps. game_log_dir is
 * driven by LOCALAPPDATA, or else by WINEPREFIX and USER; these environment changes persist for
 * the rest of the test process. read_patch_client_log reads only the last kPatchLogTailBytes of
 * each candidate file, and the cases trace that cut byte by byte.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "launch/gamelogs.hpp"
#include "support/temp_dir.hpp"

namespace bm {
namespace {

TEST(GameLogDir, FollowsLocalAppDataWithoutTouchingTheDisk) {
    ::setenv("LOCALAPPDATA", "/nowhere/Local", 1);
    // /nowhere does not exist, yet a path is returned, so this branch never checks the disk.
    EXPECT_EQ(game_log_dir(), std::filesystem::path("/nowhere/Local/MarrowgateGame/Saved/Logs"));
}

TEST(GameLogDir, AbsentWithoutLocalAppDataOrWinePrefix) {
    test::TempDir dir;
    ::unsetenv("LOCALAPPDATA");
    ::setenv("WINEPREFIX", (dir / "prefix").c_str(), 1);
    ::setenv("USER", "player", 1);
    // Without LOCALAPPDATA the folder comes from the prefix, but only once its drive_c exists.
    EXPECT_EQ(game_log_dir(), std::nullopt);
    std::filesystem::create_directories(dir / "prefix/drive_c");
    // The fallback path is drive_c/users/<USER>/AppData/Local followed by the game subpath.
    EXPECT_EQ(game_log_dir(), dir / "prefix/drive_c/users/player/AppData/Local/MarrowgateGame/Saved/Logs");
}

TEST(CrashDir, BesideTheLogFolder) {
    using std::filesystem::path;
    // The crash folder is the log folder's parent joined with Crashes, purely lexically: "/" gives
    // "/../Crashes" and "" gives "../Crashes".
    EXPECT_EQ(crash_dir("/home/p/Local/MarrowgateGame/Saved/Logs"), path("/home/p/Local/MarrowgateGame/Saved/Crashes"));
    EXPECT_EQ(crash_dir("/"), path("/../Crashes"));
    EXPECT_EQ(crash_dir(""), path("../Crashes"));
}

TEST(PatchClientLog, PicksTheFirstTailHoldingTheMarker) {
    // The marker has the shape of a failed patch event name.
    const std::string marker = "Local\\CLClientFixes-1-2-0-failed";
    const std::string with = "line\n" + marker + "\n";
    struct Row {
        const char* name;
        std::optional<std::string> logs_file; // in the game log folder
        std::optional<std::string> game_file; // beside the game executable
        bool pass_log_dir;
        std::optional<std::string> expected;
    };
    // The file in the log folder is tried first, then the one beside the game executable. The
    // first one whose text holds the marker is returned; without a log folder only the second file
    // is tried.
    const Row rows[] = {
        {"log folder wins when both match", "L:" + with, "G:" + with, true, "L:" + with},
        {"log folder without marker", "L:other\n", "G:" + with, true, "G:" + with},
        {"no log folder given", "L:" + with, "G:" + with, false, "G:" + with},
        {"nothing matches", "L:other", "G:other", true, std::nullopt},
        {"no files", std::nullopt, std::nullopt, true, std::nullopt},
    };
    for (const auto& row : rows) {
        test::TempDir dir;
        if (row.logs_file) dir.write("logs/cl_client.log", *row.logs_file);
        if (row.game_file) dir.write("game/MarrowgateGame/Binaries/Win64/cl_client.log", *row.game_file);
        const auto logs = row.pass_log_dir ? std::optional(dir / "logs") : std::nullopt;
        EXPECT_EQ(read_patch_client_log(dir / "game", logs, marker), row.expected) << row.name;
    }
}

TEST(PatchClientLog, OnlyTheLast64KiBCountAndACutCharacterIsReplaced) {
    test::TempDir dir;
    const std::string marker = "MARK";
    // 200,000 bytes, the marker only in the first 100,000.
    std::string early(200'000, 'x');
    early.replace(10, 4, marker);
    dir.write("game/MarrowgateGame/Binaries/Win64/cl_client.log", early);
    // The marker sits at offset 10, far before the last kPatchLogTailBytes of 200000 bytes, so it
    // is not seen.
    EXPECT_EQ(read_patch_client_log(dir / "game", std::nullopt, marker), std::nullopt);

    // A two-byte character straddles the cut: its second byte opens the tail.
    std::string late(200'000 - kPatchLogTailBytes - 1, 'y');
    late += "\xC3\xA9";
    late += std::string(kPatchLogTailBytes - 1 - marker.size(), 'z');
    late += marker;
    ASSERT_EQ(late.size(), 200'000u);
    dir.write("game/MarrowgateGame/Binaries/Win64/cl_client.log", late);
    auto text = read_patch_client_log(dir / "game", std::nullopt, marker);
    ASSERT_TRUE(text);
    // The tail starts on 0xA9, the second byte of é, and that lone byte becomes U+FFFD, which is
    // EF BF BD.
    EXPECT_TRUE(text->starts_with("\xEF\xBF\xBDzzz"));
    EXPECT_TRUE(text->ends_with(marker));
    // T − 1 bytes remain after the cut byte, and the replacement adds 3, so the size is T + 2.
    EXPECT_EQ(text->size(), kPatchLogTailBytes - 1 + 3);
}

TEST(PatchClientLog, AFolderInPlaceOfTheFileIsSkipped) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "logs/cl_client.log");
    dir.write("game/MarrowgateGame/Binaries/Win64/cl_client.log", "M");
    // A folder named cl_client.log in the log folder is passed over, and the file beside the game
    // is read instead.
    EXPECT_EQ(read_patch_client_log(dir / "game", dir / "logs", "M"), "M");
}

TEST(UtcTimestamp, CivilDatesInUtc) {
    struct Row {
        std::int64_t secs;
        const char* text;
    };
    // These rows cover the epoch, the 2000 and 2024 leap days, and 2100, which is not a leap year.
    // A time one second before the epoch is expected to print as the epoch itself.
    const Row rows[] = {
        {0, "1970-01-01 00:00:00"},  {951'782'400, "2000-02-29 00:00:00"},   {1'709'251'199, "2024-02-29 23:59:59"},
        {-1, "1970-01-01 00:00:00"}, {4'102'444'800, "2100-01-01 00:00:00"},
    };
    for (const auto& row : rows) {
        const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(row.secs));
        EXPECT_EQ(format_utc_timestamp(t), row.text) << row.secs;
    }
    // Fractions of a second are dropped, never rounded up.
    EXPECT_EQ(format_utc_timestamp(std::chrono::system_clock::time_point(std::chrono::milliseconds(59'999))),
              "1970-01-01 00:00:59");
}

} // namespace
} // namespace bm

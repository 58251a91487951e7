/*
 * Tests how a report gathers a game's files. collect_game_files picks logs, settings files and at
 * most one crash folder from a Saved tree into items with entry names, byte counts and caps, and
 * lists skipped files. add_net_component_log appends a network log found under the game folder,
 * and sanitize_entry_name and unique_entry_name shape entry names. read_tail returns a file's last
 * bytes. A fixture writes files with chosen modification times, and the tests check order,
 * per-kind limits, size caps, name rules and that links leading outside are refused.
 */
#include "report/items.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <set>
#include <unistd.h>

#include <fmt/format.h>

#include "base/text.hpp"

#include "support/temp_dir.hpp"

namespace bm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A game's Saved folder with its Logs and Crashes, files with chosen times.
class ReportItems : public ::testing::Test {
  protected:
    // Neither folder exists until a file is written under it or it is created.
    fs::path logs() const { return tmp / "Saved/Logs"; }
    fs::path crashes() const { return tmp / "Saved/Crashes"; }

    // Sets the file's time to base_time minus age_s, so a larger age means an older file and order
    // does not depend on how fast files are written.
    fs::path file(const std::string& rel, std::string_view bytes = "x", int age_s = 0) {
        const auto p = tmp.write(rel, bytes);
        fs::last_write_time(p, base_time - std::chrono::seconds(age_s));
        return p;
    }

    // Taken once, one hour before the fixture is built, so every time set through file() lies in
    // the past.
    const fs::file_time_type base_time = fs::file_time_type::clock::now() - 1h;

    // Item names in collected order, for comparing the whole sequence at once.
    static std::vector<std::string> names(const GameFiles& g) {
        std::vector<std::string> out;
        for (const auto& i : g.items)
            out.push_back(i.name);
        return out;
    }

    test::TempDir tmp;
};

// Backups are aged 100 to 111 seconds and cl_client backups 0 to 10. The .txt file, the "-2" name,
// the directory called CLShield.log and the ".log.1" file must all be passed over.
TEST_F(ReportItems, NewestLogsPerKindInTableOrder) {
    file("Saved/Logs/QuillaneClient.log", "main", 0);
    for (int i = 0; i < 12; ++i)
        file(fmt::format("Saved/Logs/QuillaneClient-backup-2025.01.{:02}-10.11.12.log", i + 1), "b", 100 + i);
    // Same time: the name sorting higher comes first.
    file("Saved/Logs/quillaneclient-backup-z.LOG", "z", 100);
    for (int i = 0; i < 11; ++i)
        file(fmt::format("Saved/Logs/cl_client-backup-{:02}.log", i), "c", i);
    file("Saved/Logs/QuillaneClient.txt");
    file("Saved/Logs/QuillaneClient-2.log");
    fs::create_directories(logs() / "CLShield.log");
    file("Saved/Logs/CLShield.log.1");

    const auto g = collect_game_files(logs(), crashes(), false);
    // Three QuillaneClient files (the main log and the two newest backups) plus the ten newest
    // cl_client backups, with cl_client-backup-10, the oldest, left out.
    ASSERT_EQ(g.items.size(), 13u);
    EXPECT_EQ(g.items[0].name, "logs/QuillaneClient.log");
    EXPECT_EQ(g.items[1].name, "logs/quillaneclient-backup-z.LOG");
    EXPECT_EQ(g.items[2].name, "logs/QuillaneClient-backup-2025.01.01-10.11.12.log");
    EXPECT_TRUE(g.items[1].is_backup);
    EXPECT_FALSE(g.items[0].is_backup);
    EXPECT_EQ(g.items[3].name, "logs/cl_client-backup-00.log");
    EXPECT_EQ(g.items[12].name, "logs/cl_client-backup-09.log");
    EXPECT_EQ(g.items[0].purpose, "游戏本体日志 + 大厅页报错 + 补丁 DLL 日志（排障主力）");
    // The crash flag is false, so no crash folder is chosen and nothing is skipped.
    EXPECT_TRUE(g.skipped.empty());
    EXPECT_FALSE(g.crash_dir_name);
}

// Either the base name plus ".log" or the base name plus "-backup-" plus anything plus ".log" is
// accepted, in any case. Anything after ".log", a numbered copy, a longer stem and an empty name
// are refused.
TEST_F(ReportItems, LogNameMatching) {
    for (const char* yes :
         {"QuillaneClient.log", "quillaneclient.LOG", "QuillaneClient-backup-2025.01.02-10.11.12.log"})
        EXPECT_TRUE(is_report_log_name("quillaneclient", yes)) << yes;
    for (const char* no : {"QuillaneClient.log.1", "QuillaneClient-2.log", "QuillaneClientX.log", ""})
        EXPECT_FALSE(is_report_log_name("quillaneclient", no)) << no;
}

// Each unsafe character or invalid byte becomes one "_", and each pair of dots becomes "_": "..."
// gives "_." and "...." gives "__". Past 120 bytes the stem is cut and the extension kept: 126 a's
// plus ".dmp" becomes 116 a's plus ".dmp". In the mended row the 116-byte cut stem ends in a dot,
// so joining ".log" makes "..", which becomes "_", giving 119 bytes.
TEST_F(ReportItems, EntryNames) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"a b.log", "a_b.log"},
        {"崩溃报告", "____"},
        {"..", "_"},
        {"a...b", "a_.b"},
        {"a....b", "a__b"},
        {"", "_"},
        {"x/../y", "x___y"},
        {std::string(126, 'a') + ".dmp", std::string(116, 'a') + ".dmp"},
        {std::string(150, 'b'), std::string(120, 'b')},
        {std::string(119, 'c') + "." + std::string(30, 'e'), std::string(99, 'c') + std::string(21, 'e')},
        // The cut would join two dots: mended.
        {std::string(115, 'd') + "." + std::string(10, 'x') + ".log", std::string(115, 'd') + "_log"},
        {"bad\xFF\xFEname.log", "bad__name.log"},
    };
    for (const auto& [in, out] : rows) {
        const auto got = sanitize_entry_name(in);
        EXPECT_EQ(got, out) << in;
        // Every row must also satisfy both rules on its own.
        EXPECT_LE(got.size(), 120u);
        EXPECT_EQ(got.find(".."), std::string::npos);
    }
    // Each name handed out is recorded. A repeat gets _2, _3 and so on before the extension, or at
    // the end when there is none.
    UsedNames used;
    EXPECT_EQ(unique_entry_name(used, "x.log"), "x.log");
    EXPECT_EQ(unique_entry_name(used, "x.log"), "x_2.log");
    EXPECT_EQ(unique_entry_name(used, "x.log"), "x_3.log");
    EXPECT_EQ(unique_entry_name(used, "noext"), "noext");
    EXPECT_EQ(unique_entry_name(used, "noext"), "noext_2");
}

// Folder A is aged 10 hours and folder B 5 hours, so B is the newest crash folder. UE4CC-x.txt is
// newer but is a file, and the lowercase ue4cc-x folder is not chosen either.
TEST_F(ReportItems, SettingsCrashFilesAndSharedNames) {
    file("Saved/Logs/CLShield.log");
    file("Saved/Config/WindowsNoEditor/Input.ini", "[Input]");
    file("Saved/Crashes/UE4CC-Windows-A/old.dmp", "old", 50);
    fs::last_write_time(crashes() / "UE4CC-Windows-A", base_time - 10h);
    file("Saved/Crashes/UE4CC-Windows-B/CLShield.log", "c");
    file("Saved/Crashes/UE4CC-Windows-B/UE4Minidump.dmp", std::string(kCrashFileLimit, 'm'));
    file("Saved/Crashes/UE4CC-Windows-B/big.dmp", std::string(kCrashFileLimit + 1, 'm'));
    fs::last_write_time(crashes() / "UE4CC-Windows-B", base_time - 5h);
    file("Saved/Crashes/UE4CC-x.txt"); // newer, but a file
    fs::create_directories(crashes() / "ue4cc-x");

    const auto g = collect_game_files(logs(), crashes(), true);
    // The crash copy of CLShield.log becomes CLShield_2.log, so one set of used names covers logs
    // and crash files. The settings file takes its folder as a prefix.
    EXPECT_EQ(names(g), (std::vector<std::string>{"logs/CLShield.log", "logs/WindowsNoEditor-Input.ini",
                                                  "crash/CLShield_2.log", "crash/UE4Minidump.dmp"}));
    EXPECT_EQ(g.items[1].original_name, "Input.ini");
    // 7 is the length of "[Input]".
    EXPECT_EQ(g.items[1].included, 7u);
    EXPECT_TRUE(g.items[3].whole);
    // A file of exactly kCrashFileLimit bytes is taken whole, while big.dmp, one byte over, is
    // skipped with the reason shown.
    EXPECT_EQ(g.items[3].included, kCrashFileLimit);
    ASSERT_EQ(g.skipped.size(), 1u);
    EXPECT_EQ(g.skipped[0].name, "big.dmp");
    EXPECT_EQ(g.skipped[0].reason, "超过 5 MB，跳过");
    EXPECT_EQ(g.crash_dir_name, "UE4CC-Windows-B");

    // Without the crash flag only the two log-side items remain.
    const auto without = collect_game_files(logs(), crashes(), false);
    EXPECT_EQ(without.items.size(), 2u);
    EXPECT_TRUE(without.skipped.empty());
    EXPECT_FALSE(without.crash_dir_name);
}

// ftruncate makes a 4 GiB file that takes no disk space. Only its tail, up to kGameLogCap, is
// read.
TEST_F(ReportItems, CapsAndTheNetworkLog) {
    const auto big = logs() / "MarrowgateGame.log";
    fs::create_directories(logs());
    {
        // A sparse 4 GiB log: only its size counts.
        const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 4LL << 30), 0);
        ::close(fd);
    }
    const fs::path game = tmp / "game";
    file("game/MarrowgateGame/Binaries/Win64/quillane_net.log", std::string(kNetLogCap + 1, 'n'));
    auto g = collect_game_files(logs(), crashes(), false);
    // The network log is looked for under game/MarrowgateGame/Binaries/Win64, and its one byte
    // over kNetLogCap makes it truncated.
    add_net_component_log(g.items, game);
    ASSERT_EQ(g.items.size(), 2u);
    EXPECT_EQ(g.items[0].included, kGameLogCap);
    EXPECT_TRUE(g.items[0].truncated);
    EXPECT_EQ(g.items[1].name, "logs/quillane_net.log");
    EXPECT_EQ(g.items[1].included, kNetLogCap);
    EXPECT_TRUE(g.items[1].truncated);

    auto tail = read_tail(big, kGameLogCap);
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->bytes.size(), kGameLogCap);
    EXPECT_TRUE(tail->truncated);

    // A missing game folder, or one that does not exist, adds nothing and raises no error.
    std::vector<ReportItem> none;
    add_net_component_log(none, std::nullopt);
    add_net_component_log(none, tmp / "nowhere");
    EXPECT_TRUE(none.empty());
}

// Each path below is a link leading outside: a log file, a crash folder, a whole config folder, a
// settings file and the Win64 folder. None may yield an item.
TEST_F(ReportItems, LinksLeadingOutsideAreNeverTaken) {
    const fs::path outside = tmp / "outside";
    file("outside/QuillaneClient.log", "secret");
    file("outside/UE4CC-evil/stolen.txt", "secret");
    file("outside/Input.ini", "secret");
    fs::create_directories(logs());
    fs::create_symlink(outside / "QuillaneClient.log", logs() / "QuillaneClient.log");
    fs::create_directories(crashes());
    fs::create_directory_symlink(outside / "UE4CC-evil", crashes() / "UE4CC-zz");
    fs::create_directories(tmp / "Saved/Config");
    fs::create_directory_symlink(outside, tmp / "Saved/Config/WindowsClient");
    fs::create_directories(tmp / "Saved/Config/WindowsNoEditor");
    fs::create_symlink(outside / "Input.ini", tmp / "Saved/Config/WindowsNoEditor/Input.ini");
    fs::create_directories(tmp / "game/MarrowgateGame/Binaries");
    fs::create_directory_symlink(outside, tmp / "game/MarrowgateGame/Binaries/Win64");
    file("outside/quillane_net.log");

    auto g = collect_game_files(logs(), crashes(), true);
    add_net_component_log(g.items, tmp / "game");
    // The message indexes items[0] only when the check fails, that is, when some item was taken.
    EXPECT_TRUE(g.items.empty()) << g.items[0].name;
    EXPECT_FALSE(g.crash_dir_name);

    // A log folder that is itself a link to / lists nothing.
    const fs::path linked = tmp / "linked/Saved/Logs";
    fs::create_directories(linked.parent_path());
    fs::create_directory_symlink("/", linked);
    EXPECT_TRUE(collect_game_files(linked, linked.parent_path() / "Crashes", true).items.empty());

    // read_tail refuses a link and carries the system's message without the path.
    auto r = read_tail(logs() / "QuillaneClient.log", 100);
    ASSERT_FALSE(r);
    // The message is the system's text for a link loop, prefixed with "io: ".
    EXPECT_EQ(r.error().display(), "io: Too many levels of symbolic links");
}

// 100 bytes cycle through a to z. A tail of 64 starts at offset 100 - 64 = 36 and is marked
// truncated. A limit of 100 or of UINT64_MAX returns the whole file untruncated.
TEST_F(ReportItems, ReadTail) {
    std::string bytes;
    for (int i = 0; i < 100; ++i)
        bytes += static_cast<char>('a' + i % 26);
    const auto p = file("f.bin", bytes);
    auto t = read_tail(p, 64);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->bytes, bytes.substr(36));
    EXPECT_TRUE(t->truncated);
    t = read_tail(p, 100);
    EXPECT_EQ(t->bytes, bytes);
    EXPECT_FALSE(t->truncated);
    t = read_tail(p, UINT64_MAX);
    EXPECT_EQ(t->bytes, bytes);
    auto missing = read_tail(tmp / "missing.log", 10);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "io: No such file or directory");
}

TEST_F(ReportItems, CrashFolderOfManyLikeNamedFiles) {
    // 100,000 files whose names all sanitize to "__.dmp".
    const fs::path dir = crashes() / "UE4CC-Windows-many";
    fs::create_directories(dir);
    // The pair (i % 1000, i / 1000) differs for each i below 100,000, so the 100,000 file names
    // are all distinct before sanitizing.
    for (int i = 0; i < 100'000; ++i) {
        std::string name;
        append_utf8(0x4E00 + static_cast<char32_t>(i % 1000), name);
        append_utf8(0x4E00 + static_cast<char32_t>(i / 1000), name);
        name += ".dmp";
        const int fd = ::open((dir / name).c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    const auto g = collect_game_files(logs(), crashes(), true);
    // Every file is kept, and unique_entry_name must give each one its own suffix.
    EXPECT_EQ(g.items.size(), 100'000u);
    std::set<std::string> unique;
    for (const auto& i : g.items)
        unique.insert(i.name);
    EXPECT_EQ(unique.size(), 100'000u);
}

} // namespace
} // namespace bm

/*
 * Exercises log_line and log_tail. Each message has invalid UTF-8 replaced, is split into lines
 * that share one "[secs] " prefix, and each line is cut at 400 characters. The lines go into a
 * 3000-line memory ring and, once init_logging has a folder, are appended to launcher.log. That
 * file moves to launcher.log.1 only after a whole message takes it past 2 MiB. log_tail reads
 * launcher.log.1 then launcher.log, and uses the ring when those hold nothing.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "base/text.hpp"
#include "services/log.hpp"
#include "support/temp_dir.hpp"

namespace bm {
namespace {

// The text of a logged line after its "[secs] " prefix.
std::string body(const std::string& line) { return line.substr(line.find("] ") + 2); }

std::vector<std::string> bodies(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        out.push_back(body(l));
    return out;
}

TEST(LauncherLog, SplitsMessagesIntoLines) {
    struct Row {
        std::string message;
        std::vector<std::string> lines;
    };
    // A final line ending adds no empty line and CRLF ends like LF, but a lone CR stays inside its
    // line; an empty message adds nothing.
    const Row rows[] = {
        {"", {}},       {"\n", {""}}, {"a\r\nb\n", {"a", "b"}}, {"a\rb", {"a\rb"}}, {"one\n\ntwo", {"one", "", "two"}},
        {"\r\n", {""}},
    };
    for (const auto& row : rows) {
        const auto before = log_tail(kLogRingLines).size();
        log_line(row.message);
        auto tail = log_tail(kLogRingLines);
        std::vector<std::string> added(tail.begin() + static_cast<std::ptrdiff_t>(before), tail.end());
        EXPECT_EQ(bodies(added), row.lines) << row.message;
        for (const auto& l : added)
            EXPECT_EQ(l.substr(0, l.find("] ")), added.front().substr(0, added.front().find("] ")));
    }
}

TEST(LauncherLog, CutsLinesAtFourHundredCharacters) {
    // Each "游" is three bytes of UTF-8, so the 400-character cut keeps 1200 of its 1500 bytes: the
    // limit counts characters, not bytes.
    std::string chinese;
    for (int i = 0; i < 500; ++i)
        chinese += "游";
    log_line(std::string(500, 'x'));
    log_line(chinese);
    auto tail = log_tail(2);
    EXPECT_EQ(body(tail[0]), std::string(400, 'x'));
    EXPECT_EQ(body(tail[1]), chinese.substr(0, 400 * 3));
}

TEST(LauncherLog, RingKeepsTheLast3000Lines) {
    for (int i = 0; i < 3001; ++i)
        log_line("line " + std::to_string(i));
    auto tail = log_tail(5000);
    ASSERT_EQ(tail.size(), 3000u);
    EXPECT_EQ(body(tail.front()), "line 1");
    EXPECT_EQ(body(tail.back()), "line 3000");
    EXPECT_TRUE(log_tail(0).empty());
}

TEST(LauncherLog, RotatesOnlyPastTwoMebibytesAfterAWholeMessage) {
    test::TempDir dir;
    const std::string text(100, 'r');
    // With a 13-byte prefix like the sample's, each line takes 13 + 100 + 1 = 114 bytes.
    const std::size_t line_bytes = std::string("[1765612345] ").size() + text.size() + 1;
    // Pre-size the file so that one message lands exactly on 2,097,152 bytes.
    const std::size_t presize = 2'097'152 - 2 * line_bytes;
    // The file holds 2,097,152 - 228 = 2,096,924 bytes ending in a newline, so the message's two
    // lines bring it to exactly 2 MiB.
    dir.write("logs/launcher.log", std::string(presize - 1, 'p') + "\n");
    init_logging(dir / "logs");
    log_line(text + "\n" + text);
    EXPECT_EQ(std::filesystem::file_size(dir / "logs/launcher.log"), 2'097'152u);
    // Reaching exactly 2 MiB is not past it.
    EXPECT_FALSE(std::filesystem::exists(dir / "logs/launcher.log.1"));
    // This line lands in the full file and takes it past the limit, and then the whole file moves
    // to launcher.log.1.
    log_line("x");
    EXPECT_TRUE(std::filesystem::exists(dir / "logs/launcher.log.1"));
    EXPECT_EQ(std::filesystem::file_size(dir / "logs/launcher.log"), 0u);
    log_line("after");
    EXPECT_EQ(bodies(log_tail(2)), (std::vector<std::string>{"x", "after"}));
}

TEST(LauncherLog, OversizedFileRotatesAfterFirstMessage) {
    test::TempDir dir;
    dir.write("logs/launcher.log", std::string(3'000'000, 'a'));
    dir.write("logs/launcher.log.1", "old generation\n");
    init_logging(dir / "logs");
    log_line("first");
    // The earlier launcher.log.1 is overwritten: it now holds the old file plus the one new line.
    EXPECT_EQ(std::filesystem::file_size(dir / "logs/launcher.log.1"),
              3'000'000u + std::string("[1765612345] first\n").size());
}

TEST(LauncherLog, TailPrefersFilesAndReplacesInvalidUtf8) {
    test::TempDir dir;
    dir.write("logs/launcher.log.1", "[1] older\n[2] old \xC3\n");
    dir.write("logs/launcher.log", "[3] bad \xFF\n[4] good\n");
    init_logging(dir / "logs");
    // These lines come from the files, which the tail prefers to the ring, each bad byte shown as
    // U+FFFD.
    EXPECT_EQ(log_tail(10), (std::vector<std::string>{"[1] older", "[2] old \uFFFD", "[3] bad \uFFFD", "[4] good"}));

    test::TempDir empty;
    log_line("ring only");
    init_logging(empty / "logs"); // no lines in either file yet
    std::filesystem::remove(empty / "logs/launcher.log");
    // With both files empty and the current one removed, log_tail falls back to the ring, which
    // kept the line logged under the earlier folder.
    EXPECT_EQ(body(log_tail(1).at(0)), "ring only");
}

// Whatever someone put at the log's names, a link to another file among
// them, is never written or read through: the log starts a file of its own.
TEST(LauncherLog, NeverWritesOrReadsThroughALinkAtItsName) {
    test::TempDir dir;
    dir.write("elsewhere.txt", "[9] not the log\n");
    std::filesystem::create_directories(dir / "logs");
    std::filesystem::create_symlink(dir / "elsewhere.txt", dir / "logs/launcher.log");
    std::filesystem::create_symlink(dir / "elsewhere.txt", dir / "logs/launcher.log.1");
    init_logging(dir / "logs");
    log_line("first");
    EXPECT_EQ(test::read_text(dir / "elsewhere.txt"), "[9] not the log\n");
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "logs/launcher.log"));
    EXPECT_EQ(std::filesystem::status(dir / "logs/launcher.log").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(bodies(log_tail(10)), std::vector<std::string>{"first"});
}

TEST(LauncherLog, InvalidUtf8IsReplacedBeforeTheRingAndTheFile) {
    test::TempDir dir;
    init_logging(dir / "logs");
    // \xFF and \xFE are each invalid, and \xE6\xB8 starts a three-byte character the line ends
    // before finishing; each of these four bytes becomes one U+FFFD.
    log_line("name \xFF\xFE end\nsplit \xE6\xB8");
    log_line("after");
    EXPECT_EQ(bodies(log_tail(3)), (std::vector<std::string>{"name \uFFFD\uFFFD end", "split \uFFFD\uFFFD", "after"}));
    const auto file = test::read_text(dir / "logs/launcher.log");
    EXPECT_TRUE(is_valid_utf8(file));
    EXPECT_NE(file.find("] name \uFFFD\uFFFD end\n"), std::string::npos);
}

} // namespace
} // namespace bm

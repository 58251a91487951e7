/*
 * Tests the report preview: report_preview_items lists what an upload would hold, and
 * preview_report_item returns the redacted tail of one listed item by name. The list starts with a
 * generated report-info entry, then logs from the log folder, crash files when asked, a log from
 * the game's Win64 folder when a game folder is given, and a Windows events entry only where
 * PowerShell is found. The fixture's TempDir holds Saved/Logs and Saved/Crashes, and its helpers
 * turn entry lists into names and read content with kPreviewLines. A name not in the list as it
 * stands at request time fails with a config error that repeats the name.
 */
#include "report/preview.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "support/fs_faults.hpp"
#include "support/temp_dir.hpp"

namespace bm {
namespace {

namespace fs = std::filesystem;

class ReportPreview : public ::testing::Test {
  protected:
    fs::path logs() const { return tmp / "Saved/Logs"; }
    fs::path crashes() const { return tmp / "Saved/Crashes"; }

    // Passes the include-crash flag and the optional game folder straight through.
    std::vector<std::string> names(bool include_crash, const std::optional<fs::path>& game = std::nullopt) const {
        return names_for(logs(), crashes(), game, include_crash);
    }
    // Static and taking the folders as arguments, so a test can pass empty paths for a launcher
    // without log folders.
    static std::vector<std::string> names_for(const fs::path& logs, const fs::path& crashes,
                                              const std::optional<fs::path>& game, bool include_crash = true) {
        std::vector<std::string> out;
        for (const auto& e : report_preview_items(logs, crashes, include_crash, game))
            out.push_back(e.name);
        return out;
    }
    // Crash items are left out unless asked for, and no game folder is given, so game-folder items
    // cannot be read here.
    Result<std::string> content(std::string_view name, bool include_crash = false) const {
        return preview_report_item(logs(), crashes(), include_crash, std::nullopt, name, kPreviewLines);
    }
    static std::string lines(int from, int to, std::string_view sep = "\n") {
        std::string out;
        for (int i = from; i <= to; ++i)
            out += "line " + std::to_string(i) + std::string(i < to ? sep : "");
        return out;
    }

    // The events entry is listed where the build can gather it.
    static std::vector<std::string> with_events(std::vector<std::string> names) {
        // Appended at the end, matching its place after all file entries in every list these tests
        // expect.
        if (platform::find_powershell()) names.push_back("logs/windows-events.txt");
        return names;
    }

    test::TempDir tmp;
};

// Order in the list: report-info, logs, crash files, the game-folder log, then the events entry.
TEST_F(ReportPreview, ListHasTheFixedEntriesAroundTheItems) {
    EXPECT_EQ(names(false), with_events({"report-info.json"}));
    tmp.write("Saved/Logs/CLShield.log", "k");
    tmp.write("Saved/Crashes/UE4CC-Windows-1/UE4Minidump.dmp", "MDMP");
    tmp.write("game/MarrowgateGame/Binaries/Win64/quillane_net.log", "n");
    // With include_crash false and no game folder, the dump and the game-folder log are left out
    // though both exist.
    EXPECT_EQ(names(false), with_events({"report-info.json", "logs/CLShield.log"}));
    EXPECT_EQ(names(true, tmp / "game"),
              with_events({"report-info.json", "logs/CLShield.log", "crash/UE4Minidump.dmp", "logs/quillane_net.log"}));
    // Without a log folder only what the launcher and the game folder hold.
    EXPECT_EQ(names_for(fs::path(), fs::path(), tmp / "game"),
              with_events({"report-info.json", "logs/quillane_net.log"}));

    // Only the first two entries are kept, to pin the JSON of a generated entry and of a file
    // entry.
    auto entries = report_preview_items(logs(), crashes(), false, std::nullopt);
    entries.resize(2);
    const auto list = preview_entries_json(entries);
    // The generated entry has null size and included because it is only built at upload time; the
    // one-byte log is included whole, so size and included are both 1.
    EXPECT_EQ(list.dump(), R"([{"name":"report-info.json","size":null,"included":null,"truncated":false,"purpose":")"
                           "系统信息（版本、系统、硬件）、补丁文件清单、网络探测、启动器最近日志、你的说明"
                           R"("},{"name":"logs/CLShield.log","size":1,"included":1,"truncated":false,"purpose":")"
                           "护盾键位日志"
                           R"("}])");
}

TEST_F(ReportPreview, ContentIsTheRedactedTail) {
    tmp.write("Saved/Logs/QuillaneClient.log", lines(1, 10) + "\n");
    // The trailing newline is dropped from the shown text.
    EXPECT_EQ(content("logs/QuillaneClient.log").value(), lines(1, 10));

    tmp.write("Saved/Logs/CLShield.log", lines(1, 40, "\r\n") + "\r\npassword=hunter2");
    EXPECT_EQ(content("logs/CLShield.log").value(), "…（只显示末尾部分）\n" + lines(12, 40) + "\npassword=<redacted>");

    // Bigger than the window: the prefix even with few lines.
    std::string big(100'000 - 20 * 8, 'z');
    big += "\n";
    for (int i = 0; i < 19; ++i)
        big += "tail " + std::to_string(i) + "\n";
    tmp.write("Saved/Logs/MarrowgateGame.log", big);
    const auto shown = content("logs/MarrowgateGame.log").value();
    EXPECT_TRUE(shown.starts_with("…（只显示末尾部分）\n")) << shown.substr(0, 40);
    EXPECT_TRUE(shown.ends_with("tail 18"));

    tmp.write("Saved/Crashes/UE4CC-W/UE4Minidump.dmp", "MDMP\x01\x02");
    // A minidump gives a fixed notice instead of its bytes.
    EXPECT_EQ(content("crash/UE4Minidump.dmp", true).value(), "（二进制文件，不展示内容）");
}

TEST_F(ReportPreview, OnlyListedNamesAreRead) {
    tmp.write("Saved/Logs/CLShield.log", "k");
    tmp.write("Saved/Crashes/UE4CC-W/a.txt", "crash");
    tmp.write("Saved/secret.log", "do not show");
    // Each is rejected with the same error: the events entry cannot be read here, names match
    // case-sensitively, paths that climb out or are absolute are refused, and crash items need
    // include_crash.
    for (const char* name : {"logs/windows-events.txt", "logs/clshield.log", "logs/../secret.log", "../secret.log",
                             "/etc/passwd", "crash/a.txt", "logs/", ""}) {
        auto r = content(name);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(error_to_ui_string(r.error()), std::string("config: no such item: ") + name);
    }
    // The same crash name reads once crash items are included.
    EXPECT_EQ(content("crash/a.txt", true).value(), "crash");
    // Everything missing: the fixed text still answers.
    const auto info = preview_report_item(tmp / "none/Logs", tmp / "none/Crashes", true, std::nullopt,
                                          "report-info.json", kPreviewLines);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->starts_with("（上传时才生成）包含："));
    EXPECT_EQ(std::count(info->begin(), info->end(), '\n'), 3);
}

TEST_F(ReportPreview, UnreadableItemFailsWithTheSystemMessageOnly) {
    const auto p = tmp.write("Saved/Logs/CLShield.log", "k");
    // The fault hook fails only an Open of this exact path with EACCES; every other call goes to
    // the real file system.
    bm::test::FsFaults faults(
        [p](platform::FsOp op, const fs::path& at) { return op == platform::FsOp::Open && at == p ? EACCES : 0; });
    auto r = content("logs/CLShield.log");
    ASSERT_FALSE(r);
    // The error carries the system message only, not the path.
    EXPECT_EQ(error_to_ui_string(r.error()), "io: Permission denied");

    // A listed file swapped for a link before the request is not listed any more.
    faults.clear();
    fs::remove(p);
    tmp.write("elsewhere.log", "secret");
    fs::create_symlink(tmp / "elsewhere.log", p);
    r = content("logs/CLShield.log");
    ASSERT_FALSE(r);
    // A symlink is not listed, so the name fails as not listed rather than reading the link's
    // target.
    EXPECT_EQ(error_to_ui_string(r.error()), "config: no such item: logs/CLShield.log");
}

TEST_F(ReportPreview, BadInputKeepsItsCaps) {
    // A binary file named .log, a 10 MB line, a name that is not UTF-8.
    std::string binary;
    // 7919 is odd, so each run of 256 bytes takes every byte value once, including NUL and bytes
    // that are not UTF-8.
    for (int i = 0; i < 70'000; ++i)
        binary += static_cast<char>((i * 7919) % 256);
    tmp.write("Saved/Logs/QuillaneClient.log", binary);
    tmp.write("Saved/Logs/CLShield.log", std::string(10'000'000, 'l') + "\ntoken=abc");
    tmp.write("Saved/Logs/cl_client-backup-\xFF\xFE.log", "named badly");

    const auto entries = report_preview_items(logs(), crashes(), true, std::nullopt);
    ASSERT_EQ(entries.size(), platform::find_powershell() ? 5u : 4u);
    // Each byte of the name that is not UTF-8 becomes an underscore in the listed name.
    EXPECT_EQ(entries[2].name, "logs/cl_client-backup-__.log");

    const auto shown = content("logs/QuillaneClient.log").value();
    EXPECT_TRUE(is_valid_utf8(shown));
    // Up to three bytes per window byte, since each ill-formed byte can become U+FFFD, three bytes
    // in UTF-8.
    EXPECT_LE(shown.size(), 3 * kPreviewWindowBytes);
    const auto line = content("logs/CLShield.log").value();
    EXPECT_TRUE(line.ends_with("\ntoken=<redacted>"));
    // The 10 MB line is cut to about the window, yet the token on the following line is still
    // redacted.
    EXPECT_LT(line.size(), kPreviewWindowBytes + 100);
    // Reading by the mangled listed name returns the badly named file's content.
    EXPECT_EQ(content("logs/cl_client-backup-__.log").value(), "named badly");
}

} // namespace
} // namespace bm

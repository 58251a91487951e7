// The report build: the document and the archive from real files, the fixed
// drop policy at an injected limit, staging of cut and unreadable files, and
// that nothing secret or temporary is left anywhere.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sys/resource.h>
#include <thread>

#include "base/text.hpp"
#include "platform/fs.hpp"
#include "report/build.hpp"
#include "report/preview.hpp"
#include "services/context.hpp"
#include "support/descriptor_limit.hpp"
#include "support/fs_faults.hpp"
#include "support/temp_dir.hpp"
#include "support/utf16.hpp"
#include "support/zip_check.hpp"

namespace bm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kSecret = "d41d8cd98f00b204e9800998ecf8427e0123456789abcdef";
// 2026-11-15 04:00:00 UTC.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'794'715'200));

void set_mtime(const fs::path& p, int minutes_ago) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::minutes(minutes_ago));
}

class ReportBuild : public ::testing::Test {
  protected:
    void SetUp() override {
        logs = tmp / "Local/MarrowgateGame/Saved/Logs";
        crashes = tmp / "Local/MarrowgateGame/Saved/Crashes";
        fs::create_directories(logs);
        request.note = std::string(" \t这是说明 token=") + kSecret + " \u3000";
        request.launcher_version = "26.1115.1";
        request.logs_dir = logs;
        request.crashes_dir = crashes;
        request.hosts_file = tmp.write("hosts", "127.0.0.1 localhost\n10.1.2.3 api.brightmere.cn\n");
        request.server = "http://127.0.0.1:9";
        request.launcher_log_tail = {"[1794715100] launcher 26.1115.1 start",
                                     std::string("[1794715101] login with access_token=") + kSecret};
        request.work_dir = tmp / "data/report-tmp";
        request.with_diagnostics = false;
        request.kind = Kind::Crash;
        options.now = [] { return kNow; };
    }

    Result<BuiltReport> build() { return build_report(request, zip, options); }

    json document() const { return json::parse(*test::unzip_entry(zip, "report-info.json")); }

    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        for (const auto& e : test::python_zip_facts(zip).entries)
            out.push_back(e.name);
        return out;
    }

    // No build-… work folder is left beside the archive.
    bool work_folder_gone() const {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(request.work_dir, ec))
            if (e.path().filename().string().starts_with("build-")) return false;
        return true;
    }

    test::TempDir tmp;
    fs::path logs;
    fs::path crashes;
    ReportRequest request;
    ReportBuildOptions options;
    fs::path zip = tmp / "data/report-tmp/report-1.zip";
};

using test::DescriptorLimit;

std::string golden(const std::string& name) {
    return test::read_text(fs::path(BM_SOURCE_DIR) / "tests/report/golden" / name);
}

TEST_F(ReportBuild, DocumentMatchesItsGoldenFile) {
    tmp.write("Local/MarrowgateGame/Saved/Logs/QuillaneClient.log", "LogInit: start\nLogNet: ok\n");
    tmp.write("Local/MarrowgateGame/Saved/Config/WindowsClient/Input.ini", "[Input]\nKey=Space\n");
    set_context("zeta", {{"b", 1}, {"a", std::string("secret=") + kSecret}});
    set_context("alpha", json::array({"x"}));

    const auto built = build();
    ASSERT_TRUE(built) << built.error().display();
    EXPECT_EQ(*test::unzip_entry(zip, "report-info.json"), golden("report-info-no-game.json"));
    EXPECT_EQ(built->note, "这是说明 token=<redacted>");
    EXPECT_EQ(built->game_version, "unknown");
    auto summary = json::parse(R"({"backend_http_ms":-1,"backend_tcp_ms":-1,"cpu":"unknown","disk_free_mb":0,
        "dropped":0,"files":2,"gpu":"unknown","logged_in":false,"os":"unknown","ram_mb":0,
        "relay_tcp_8080_ms":-1,"relay_tcp_80_ms":-1,"relay_tcp_ms":-1,"resolution":"unknown","timezone":"unknown"})");
    summary["zip_bytes"] = fs::file_size(zip);
    EXPECT_EQ(built->info, summary);
    EXPECT_TRUE(work_folder_gone());
}

TEST_F(ReportBuild, ArchiveLimitIsInclusiveAndItemsGoByTheFixedPolicy) {
    // Incompressible content, so that sizes add up: two backup logs (the
    // older one first to go), two crash files of one size (the later one
    // first), then a current log that must stay.
    tmp.write("Local/MarrowgateGame/Saved/Logs/QuillaneClient.log", "current\n");
    const auto old_backup =
        tmp.write("Local/MarrowgateGame/Saved/Logs/QuillaneClient-backup-1.log", test::random_bytes(40'000, 1));
    const auto new_backup =
        tmp.write("Local/MarrowgateGame/Saved/Logs/QuillaneClient-backup-2.log", test::random_bytes(40'000, 2));
    set_mtime(old_backup, 60);
    set_mtime(new_backup, 30);
    tmp.write("Local/MarrowgateGame/Saved/Crashes/UE4CC-1/a.dmp", test::random_bytes(30'000, 3));
    tmp.write("Local/MarrowgateGame/Saved/Crashes/UE4CC-1/b.dmp", test::random_bytes(30'000, 4));
    request.include_crash = true;

    options.archive_limit = UINT64_MAX;
    auto built = build();
    ASSERT_TRUE(built) << built.error().display();
    const std::uint64_t whole = built->info["zip_bytes"];
    const auto all = entries();
    ASSERT_EQ(all.size(), 6u) << json(all).dump();

    options.archive_limit = whole; // S passes unchanged
    built = build();
    ASSERT_TRUE(built);
    EXPECT_EQ(built->info["dropped"], 0);
    EXPECT_EQ(built->info["zip_bytes"], whole);

    options.archive_limit = whole - 1; // S - 1 drops the oldest backup log
    built = build();
    ASSERT_TRUE(built);
    EXPECT_EQ(built->info["dropped"], 1);
    EXPECT_EQ(document()["dropped_to_fit_size"], json::array({"logs/QuillaneClient-backup-1.log"}));
    EXPECT_LE(fs::file_size(zip), whole - 1);

    // Far too small: backups oldest first, then crash files (the later of
    // two equal ones first), then nothing left to drop.
    options.archive_limit = 100;
    const auto refused = build();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(CoreError::Kind::Config));
    EXPECT_TRUE(refused.error().text.starts_with("REPORT_TOO_LARGE: 压缩后仍有 ")) << refused.error().text;
    EXPECT_TRUE(refused.error().text.ends_with(" 字节，超过 100 上限")) << refused.error().text;
    EXPECT_FALSE(fs::exists(zip));
    EXPECT_TRUE(work_folder_gone());

    // One crash file kept: the drop order shows in the document.
    options.archive_limit = whole - 40'000 - 40'000 - 15'000;
    built = build();
    ASSERT_TRUE(built) << built.error().display();
    EXPECT_EQ(document()["dropped_to_fit_size"],
              json::array({"logs/QuillaneClient-backup-1.log", "logs/QuillaneClient-backup-2.log", "crash/b.dmp"}));
    EXPECT_EQ(entries(), (std::vector<std::string>{"report-info.json", "logs/QuillaneClient.log", "crash/a.dmp"}));
}

TEST_F(ReportBuild, CutFilesKeepWholeLinesAndSayHowMuchWasLeftOut) {
    const std::size_t cap = 8'388'608;
    // A text log whose kept tail holds no line feed: kept whole, announced.
    tmp.write("Local/MarrowgateGame/Saved/Logs/QuillaneClient.log", "head\n" + std::string(cap, 'x'));
    // A text log whose only line feed in the tail is its last byte.
    tmp.write("Local/MarrowgateGame/Saved/Logs/cl_client.log", std::string(cap + 10, 'y') + "\n");
    // A cut file that is not text: loses up to its first line feed, no line.
    fs::create_directories(crashes / "UE4CC-2");
    request.include_crash = false;
    const auto built = build();
    ASSERT_TRUE(built) << built.error().display();
    const auto quill = *test::unzip_entry(zip, "logs/QuillaneClient.log");
    EXPECT_EQ(quill, "[launcher: 文件共 8388613 字节，只取末尾 8 MB]\n" + std::string(cap, 'x'));
    EXPECT_EQ(*test::unzip_entry(zip, "logs/cl_client.log"), "[launcher: 文件共 8388619 字节，只取末尾 8 MB]\n");
    const auto files = document()["files"];
    EXPECT_EQ(files[0]["included"], cap);
    EXPECT_EQ(files[0]["size"], cap + 5);
    EXPECT_EQ(files[0]["truncated"], true);
}

using test::utf16le;

TEST_F(ReportBuild, ACutUtf16LogIsDecodedByItsHeadAndRedacted) {
    // Longer than the read window; the odd case starts the window in the
    // middle of a code unit.
    for (const bool odd : {false, true}) {
        std::string bytes = "\xFF\xFE";
        while (bytes.size() < 8'388'608 + 4096)
            bytes += utf16le(u"LogNet: 玩家 登录 ok\r\n");
        bytes += utf16le(u"LogInit: Command Line: -ticket=T1x password=hunter2\r\n");
        if (odd) bytes += '\x01';
        tmp.write("Local/MarrowgateGame/Saved/Logs/QuillaneClient.log", bytes);
        const auto built = build();
        ASSERT_TRUE(built) << built.error().display();
        const auto entry = *test::unzip_entry(zip, "logs/QuillaneClient.log");
        const std::string header = fmt::format("[launcher: 文件共 {} 字节，只取末尾 8 MB]\n", bytes.size());
        ASSERT_TRUE(entry.starts_with(header)) << entry.substr(0, 200);
        // Whole lines of UTF-8 from the first full one, the secrets gone.
        EXPECT_TRUE(entry.substr(header.size()).starts_with("LogNet: 玩家 登录 ok\r\n")) << odd;
        EXPECT_EQ(entry.find('\0'), std::string::npos) << odd;
        EXPECT_EQ(entry.find("hunter2"), std::string::npos) << odd;
        const std::string last = "LogInit: Command Line: -ticket=<redacted> password=<redacted>\r\n";
        EXPECT_TRUE(entry.ends_with(last)) << entry.substr(entry.size() - 100); // a last odd byte is no character
    }
}

// The player is shown what is sent: the preview's list is the archive's
// entries, with and without a game log folder, and with the diagnostics on.
TEST_F(ReportBuild, PreviewListsExactlyTheArchiveEntries) {
    tmp.write("Local/MarrowgateGame/Saved/Logs/QuillaneClient.log", "start\n");
    tmp.write("Local/MarrowgateGame/Saved/Config/WindowsClient/Input.ini", "[keys]\n");
    tmp.write("Local/MarrowgateGame/Saved/Crashes/UE4CC-Windows-1/CrashContext.runtime-xml", "<ctx/>");
    tmp.write("game/MarrowgateGame/Binaries/Win64/quillane_net.log", "net\n");
    request.with_diagnostics = true;
    request.server = "";
    request.include_crash = true;
    request.game_dir = tmp / "game";
    for (const bool with_logs : {true, false}) {
        request.logs_dir = with_logs ? logs : fs::path();
        request.crashes_dir = with_logs ? crashes : fs::path();
        const auto built = build();
        ASSERT_TRUE(built) << built.error().display();
        std::vector<std::string> listed;
        for (const auto& e :
             report_preview_items(request.logs_dir, request.crashes_dir, request.include_crash, request.game_dir))
            listed.push_back(e.name);
        // The events entry, listed where PowerShell is, is packed only when
        // Windows recorded something (never on Linux).
        std::erase(listed, "logs/windows-events.txt");
        EXPECT_EQ(listed, entries()) << with_logs;
        EXPECT_EQ(listed.size(), with_logs ? 5u : 2u) << with_logs;
    }
}

// The preview of a text entry shows the archive's own lines: decoded by the
// file's head and redacted, never raw UTF-16.
TEST_F(ReportBuild, PreviewShowsAnEntryAsTheArchiveHoldsIt) {
    const std::string lines = "LogInit: start\r\nLogNet: 玩家 token=" + std::string(kSecret) + "\r\nLogExit: bye\r\n";
    std::string big = "\xFF\xFE";
    while (big.size() < kPreviewWindowBytes + 4096)
        big += utf16le(u"LogNet: 玩家 登录 ok\r\n");
    big += utf16le(u"LogInit: Command Line: -ticket=T1x password=hunter2\r\n");
    big += '\x01'; // the window starts inside a code unit
    const std::pair<const char*, std::string> cases[] = {
        {"utf-8", lines},
        {"utf-8 with a mark", "\xEF\xBB\xBF" + lines},
        {"utf-16", "\xFF\xFE" + utf16le(u"LogInit: start\r\nLogNet: 玩家 "
                                        u"token=d41d8cd98f00b204e9800998ecf8427e0123456789abcdef\r\nLogExit: bye\r\n")},
        {"utf-16 past the window", big},
    };
    for (const auto& [label, bytes] : cases) {
        tmp.write("Local/MarrowgateGame/Saved/Logs/QuillaneClient.log", bytes);
        const auto built = build();
        ASSERT_TRUE(built) << built.error().display();
        const auto entry = *test::unzip_entry(zip, "logs/QuillaneClient.log");
        const auto shown =
            preview_report_item(logs, crashes, false, std::nullopt, "logs/QuillaneClient.log", kPreviewLines);
        ASSERT_TRUE(shown) << shown.error().display();
        EXPECT_EQ(shown->find('\0'), std::string::npos) << label;
        EXPECT_EQ(shown->find(kSecret), std::string::npos) << label;
        EXPECT_EQ(shown->find("hunter2"), std::string::npos) << label;
        // Its lines are the archive's last lines.
        auto preview_lines = split_lines(*shown);
        const bool shortened = bytes.size() > kPreviewWindowBytes;
        if (shortened) preview_lines.erase(preview_lines.begin()); // the "only the end" line
        const auto archive_lines = split_lines(entry);
        ASSERT_LE(preview_lines.size(), archive_lines.size()) << label;
        EXPECT_EQ(preview_lines.size(), std::min(archive_lines.size(), kPreviewLines)) << label;
        EXPECT_TRUE(std::equal(preview_lines.rbegin(), preview_lines.rend(), archive_lines.rbegin())) << label << "\n"
                                                                                                      << *shown;
    }
}

TEST_F(ReportBuild, UnreadableItemsAreListedAndTheRestGoesOn) {
    tmp.write("Local/MarrowgateGame/Saved/Logs/QuillaneClient.log", "one\n");
    const auto broken = tmp.write("Local/MarrowgateGame/Saved/Logs/cl_client.log", "two\n");
    tmp.write("Local/MarrowgateGame/Saved/Logs/CLShield.log", "three\n");
    bm::test::FsFaults faults(
        [broken](platform::FsOp op, const fs::path& p) { return op == platform::FsOp::Open && p == broken ? EIO : 0; });
    const auto built = build();
    faults.clear();
    ASSERT_TRUE(built) << built.error().display();
    const auto unreadable = document()["unreadable"];
    ASSERT_EQ(unreadable.size(), 1u);
    EXPECT_EQ(unreadable[0]["name"], "cl_client.log");
    EXPECT_EQ(unreadable[0]["size"], 4);
    const std::string reason = unreadable[0]["reason"];
    EXPECT_TRUE(reason.starts_with("读取失败: io: ")) << reason;
    EXPECT_EQ(entries(),
              (std::vector<std::string>{"report-info.json", "logs/QuillaneClient.log", "logs/CLShield.log"}));
}

TEST_F(ReportBuild, APlantedSecretNeverLeavesTheMachine) {
    const std::string line = std::string("password=") + kSecret + " user C:\\Users\\zhangsan\\x mail a.b@example.com\n";
    tmp.write("Local/MarrowgateGame/Saved/Logs/QuillaneClient.log", line);
    tmp.write("Local/MarrowgateGame/Saved/Config/WindowsClient/GameUserSettings.ini", line);
    tmp.write("Local/MarrowgateGame/Saved/Crashes/UE4CC-3/CrashContext.runtime-xml", "<x>" + line + "</x>");
    tmp.write("hosts", std::string("10.0.0.1 api.brightmere.cn # token=") + kSecret + "\n");
    set_context("session", {{"token", std::string("Bearer ") + kSecret}});
    request.include_crash = true;
    const auto built = build();
    ASSERT_TRUE(built) << built.error().display();
    const auto facts = test::python_zip_facts(zip, kSecret);
    ASSERT_TRUE(facts.readable);
    EXPECT_FALSE(facts.bad);
    EXPECT_EQ(facts.entries.size(), 4u);
    EXPECT_TRUE(facts.containing.empty()) << json(facts.containing).dump();
    EXPECT_TRUE(test::python_zip_facts(zip, "zhangsan").containing.empty());
    EXPECT_TRUE(test::python_zip_facts(zip, "a.b@example.com").containing.empty());
}

// What the launcher itself holds, and secrets no key word marks, stay
// behind: each row a planted file (or note, or context member) and the text
// that must appear nowhere in the archive.
TEST_F(ReportBuild, TheLaunchersOwnSecretsAndUnmarkedOnesNeverLeave) {
    const std::string token = "tok-7Qx9mZ2aB4wK", code = "GAME2345";
    request.known_secrets = {token, code};
    request.note = "登录码 " + code + " 用不了";
    tmp.write("Local/MarrowgateGame/Saved/Logs/QuillaneClient.log",
              "LogOnline: resumed session " + token + "\n" + "LogOnline: redeemed " + code +
                  "\n"
                  "LogHttp: id_token eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiI3In0.Zm9vYmFyc2ln\n"
                  "LogHttp: GET https://cdn.example.cn/p.pak?sv=2024&sig=Q2FsZGVyaW5lU2ln&se=9\n");
    set_context("login", {{"password", "plainpw-4471"}, {"server", "https://api.brightmere.cn"}});
    // UTF-16LE written without its mark.
    tmp.write("Local/MarrowgateGame/Saved/Logs/cl_client.log", utf16le(u"LogInit: password=u16-pass-8812\r\n"));
    // The 8 MiB cut falls inside "password=", whose value is wrapped onto
    // the first kept line.
    const std::size_t cap = 8'388'608;
    const std::string keyed = std::string(1000, 'p') + "\nLogHttp: password=\n", wrapped = "  wrapped-pass-5521 tail\n";
    const std::size_t into_key = 1001 + 5; // "LogHt|tp: password="
    tmp.write("Local/MarrowgateGame/Saved/Logs/CLShield.log",
              keyed + wrapped + std::string(cap + into_key - keyed.size() - wrapped.size() - 1, 'q') + "\n");
    // No line feed at all: the kept tail begins inside "password".
    const std::string line = "LogHttp: password=nolf-pass-3390 ";
    tmp.write("Local/MarrowgateGame/Saved/Logs/MarrowgateGame.log", line + std::string(cap + 12 - line.size(), 'z'));

    const auto built = build();
    ASSERT_TRUE(built) << built.error().display();
    EXPECT_EQ(built->note, "登录码 <redacted> 用不了");
    const std::pair<const char*, std::string> rows[] = {
        {"session token, bare", token},
        {"login code, bare", code},
        {"JWT, bare", "eyJzdWIiOiI3In0"},
        {"signed URL's sig", "Q2FsZGVyaW5lU2ln"},
        {"password member of the context", "plainpw-4471"},
        {"password in UTF-16 without a mark", "u16-pass-8812"},
        {"value wrapped past the cut", "wrapped-pass-5521"},
        {"value after a cut inside its key", "nolf-pass-3390"},
    };
    // Each entry read once; the document, the two logs above and the two cut ones.
    std::map<std::string, std::string> packed;
    for (const auto& name : entries())
        packed[name] = test::unzip_entry(zip, name).value_or("");
    ASSERT_EQ(packed.size(), 5u);
    for (const auto& [what, secret] : rows)
        for (const auto& [name, bytes] : packed)
            EXPECT_EQ(bytes.find(secret), std::string::npos) << what << " in " << name;
    EXPECT_EQ(packed["logs/cl_client.log"], "LogInit: password=<redacted>\r\n");
    const auto& shield = packed["logs/CLShield.log"];
    EXPECT_TRUE(shield.starts_with(
        fmt::format("[launcher: 文件共 {} 字节，只取末尾 8 MB]\n  <redacted> tail\nqqq", cap + into_key)))
        << shield.substr(0, 100);
    const auto& game = packed["logs/MarrowgateGame.log"];
    EXPECT_TRUE(game.starts_with("[launcher: 文件共 8388620 字节，只取末尾 8 MB]\nsword=<redacted> zzz"))
        << game.substr(0, 100);
}

// A Windows events entry goes into the archive only when some event was
// found; the diagnostics' value is there either way.
TEST_F(ReportBuild, TheWindowsEventsEntryOnlyWhenEventsWereFound) {
    request.with_diagnostics = true;
    request.server = "";
    const struct {
        const char* what;
        const char* output;
        int application;
        std::optional<std::string> entry;
    } rows[] = {
        {"no events", "printf 'AV|Defender|397568\\n'", 0, std::nullopt},
        {"one event", "printf 'Event[application] t id=1000 x\\nMarrowgate crashed\\n\\n'", 1,
         "Event[application] t id=1000 x\nMarrowgate crashed\n\n"},
    };
    for (const auto& r : rows) {
        const auto program = tmp.write("fake-powershell", std::string("#!/bin/sh\n") + r.output + "\n");
        fs::permissions(program, fs::perms::owner_all);
        options.powershell = [program] { return std::optional(program); };
        const auto built = build();
        ASSERT_TRUE(built) << built.error().display();
        EXPECT_EQ(document()["windows"]["supported"], true) << r.what;
        EXPECT_EQ(document()["windows"]["events"]["application"], r.application) << r.what;
        EXPECT_EQ(test::unzip_entry(zip, "logs/windows-events.txt"), r.entry) << r.what;
        const auto names = entries();
        EXPECT_EQ(std::count(names.begin(), names.end(), "logs/windows-events.txt"), r.entry ? 1 : 0) << r.what;
    }
}

TEST_F(ReportBuild, ACrashFolderWithMoreFilesThanDescriptorsIsPackedWhole) {
    constexpr int kFiles = 300;
    for (int i = 0; i < kFiles; ++i)
        tmp.write(fmt::format("Local/MarrowgateGame/Saved/Crashes/UE4CC-5/part{:03}.{}", i, i % 2 ? "dmp" : "log"),
                  fmt::format("crash part {}\n", i));
    request.include_crash = true;
    Result<BuiltReport> built = fail(CoreError::io("not run"));
    {
        DescriptorLimit limit(64);
        built = build();
    }
    ASSERT_TRUE(built) << built.error().display();
    EXPECT_EQ(built->info["files"], kFiles);
    const auto names = entries();
    ASSERT_EQ(names.size(), kFiles + 1u);
    EXPECT_EQ(names.back(), "crash/part299.dmp");
    EXPECT_EQ(test::unzip_entry(zip, "crash/part150.log"), "crash part 150\n");
}

TEST_F(ReportBuild, ALogGrowingOrACrashFolderVanishingDuringTheBuildStillGivesAReport) {
    const auto growing = tmp.write("Local/MarrowgateGame/Saved/Logs/QuillaneClient.log", std::string(1 << 20, 'g'));
    tmp.write("Local/MarrowgateGame/Saved/Crashes/UE4CC-4/CrashContext.runtime-xml", "<crash/>");
    tmp.write("Local/MarrowgateGame/Saved/Crashes/UE4CC-4/minidump.dmp", "MDMP");
    request.include_crash = true;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        std::ofstream out(growing, std::ios::app | std::ios::binary);
        for (int written = 0; !stop && written < 4096; ++written) { // 16 MiB at most
            out << std::string(4095, 'h') << '\n';
            out.flush();
        }
    });
    // The crash folder goes away as soon as its first file is opened.
    const fs::path crash_folder = crashes / "UE4CC-4";
    bm::test::FsFaults faults([crash_folder](platform::FsOp op, const fs::path& p) {
        if (op == platform::FsOp::Open && p.parent_path() == crash_folder) {
            std::error_code ec;
            fs::remove_all(crash_folder, ec);
        }
        return 0;
    });
    const auto built = build();
    faults.clear();
    stop = true;
    writer.join();
    ASSERT_TRUE(built) << built.error().display();
    const auto doc = document();
    EXPECT_EQ(doc["unreadable"].size(), 2u) << doc["unreadable"].dump();
    EXPECT_EQ(doc["crash"]["dir"], "UE4CC-4");
    const auto log = test::unzip_entry(zip, "logs/QuillaneClient.log");
    ASSERT_TRUE(log);
    EXPECT_LE(log->size(), 8'388'608u + 100);
    EXPECT_TRUE(work_folder_gone());
}

TEST(ReportHostPort, OfUrls) {
    struct Row {
        const char* url;
        std::optional<std::pair<std::string, std::uint16_t>> want;
    };
    const Row rows[] = {
        {"https://api.brightmere.cn", {{"api.brightmere.cn", 443}}},
        {"http://api.brightmere.cn:8080/base/", {{"api.brightmere.cn", 8080}}},
        {"HTTPS://api.brightmere.cn", {{"api.brightmere.cn", 443}}},
        {"https://user:pw@host.cn:99?x#y", {{"host.cn", 99}}},
        {"https://[::1]:8443/x", {{"::1", 8443}}},
        {"https://[::1]/x", {{"::1", 443}}},
        {"https://host.cn:65536", std::nullopt},
        {"https://host.cn:", {{"host.cn", 443}}},
        {"https://host.cn:0", std::nullopt},
        {"https://a@b@host.cn", std::nullopt},
        {"https://:80", std::nullopt},
        {"api.brightmere.cn", std::nullopt},
    };
    for (const auto& r : rows) {
        const auto got = host_port_of_url(r.url);
        ASSERT_EQ(got.has_value(), r.want.has_value()) << r.url;
        if (got) {
            EXPECT_EQ(got->host, r.want->first) << r.url;
            EXPECT_EQ(got->port, r.want->second) << r.url;
        }
    }
}

} // namespace
} // namespace bm

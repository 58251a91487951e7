/*
 * Exercises the folder copy from start to end. scan_copy_source picks files and folders under an
 * installation by the skip rules. plan_copy and prepare_copy weigh the target's state and free
 * space. copy_game writes each file under its part name, records digests in the verify cache and
 * ends by writing the managed marker, leaving no copying marker. Tests inject file-system faults
 * with FaultPlan, stop runs through the shared cancel flag and kill a child process mid-copy.
 * Together they prove that a marked, half-done target resumes by copying only what is missing, and
 * that the source stays unchanged.
 */
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "files/verify.hpp"
#include "folders/copy.hpp"
#include "platform/tree.hpp"
#include "services/log.hpp"
#include "support/game_tree.hpp"
#include "support/http_server.hpp" // wait_until
#include "support/temp_dir.hpp"

// Handed to posix_spawn so the spawned child inherits this process's environment, including the
// variable SetUp sets.
extern char** environ;

namespace fs = std::filesystem;
using namespace bm;
using bm::test::FaultPlan;
using bm::test::make_game;
using bm::test::TempDir;
using bm::test::write_bytes;

namespace {

constexpr std::uint64_t GiB = 1ULL << 30;

// Renders an error as the interface shows it, a code or kind, a colon and the message, so
// expectations can compare exact text such as "io: Permission denied".
std::string err_text(const CoreError& e) { return error_to_ui_string(e); }

// A small installation: the executable, a few sizes, things the copy skips.
void make_source(const fs::path& src) {
    make_game(src);
    // The sizes differ so the largest-first order is predictable: big.pak at 9 MiB goes before
    // mid.pak at 5 MiB. The last argument varies the bytes, which the rewrite test relies on.
    write_bytes(src / "MarrowgateGame/Content/Paks/big.pak", 9 << 20, 1);
    write_bytes(src / "MarrowgateGame/Content/Paks/mid.pak", 5 << 20, 2);
    write_bytes(src / "MarrowgateGame/Config/a.ini", 100, 3);
    write_bytes(src / "Engine/x.dll", 3000, 4);
    // Of the next four only Saved/Config/user.ini is taken; the log folder, the .quillane folder
    // and the leftover part file are skipped.
    write_bytes(src / "MarrowgateGame/Saved/Logs/game.log", 10, 5);
    write_bytes(src / "MarrowgateGame/Saved/Config/user.ini", 10, 6);
    write_bytes(src / ".quillane/verify-cache.json", 10, 7);
    write_bytes(src / "old.pak.quillane-part", 10, 8);
    // A folder with no files, to show that the scan's dirs list lets empty folders be made in the
    // target.
    fs::create_directories(src / "Empty/Dir");
}

// Keeps scan order, so comparing against a sorted list also checks the sorting.
std::vector<std::string> rels(const CopyScan& s) {
    std::vector<std::string> out;
    out.reserve(s.files.size());
    for (const auto& f : s.files)
        out.push_back(f.rel);
    return out;
}

// Digest of what a copy must reproduce: every file the scan takes.
std::string copy_digest(const fs::path& dir) {
    // Both sides are scanned by the same rules, so markers, logs and part files in the target
    // never count. Two digests match only when the same files hold the same bytes.
    auto scan = scan_copy_source(dir, false);
    std::string out;
    for (const auto& f : scan->files)
        out += f.rel + " " + bm::test::sha256_of(dir / f.rel) + "\n";
    return out;
}

// Gives each test a fresh temp tree with a source and a target path under it. The options pass the
// running-game and space checks until a test changes them. cancel is handed to copy_game, and
// progress callbacks set it to stop a copy midway.
class Copy : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("QUILLANE_TESTS_ALLOW_TEMP", "1", 1);
        opts.skip_running_check = true;
        // 2^50 bytes reported free, far above any tree here, so only tests that lower it meet
        // NO_SPACE.
        opts.free_override = 1ULL << 50;
        src = t / "src/Game";
        dst = t / "Games/Calderine-CN";
    }
    TempDir t;
    CopyOptions opts;
    fs::path src, dst;
    std::atomic<bool> cancel{false};
};

// Traced from the cases: matching ignores case. Saved/Logs and Saved/Crashes go only as whole path
// pieces, so LogsOld stays. .quillane is left out only at the top, so Sub/.quillane/x stays. Names
// ending .log or .tmp, the copying and managed markers and part files are left out at any depth.
TEST(CopyScanRules, SkipInCopy) {
    struct Case {
        const char* rel;
        bool skip;
    } cases[] = {
        {"MarrowgateGame/Saved/Logs", true},
        {"MARROWGATEGAME/Saved/Crashes/x.dmp", true},
        {".quillane/verify-cache.json", true},
        {".QUILLANE", true},
        {"MarrowgateGame/Saved/Config", false},
        {"MarrowgateGame/Saved/LogsOld/x", false},
        {"Sub/.quillane/x", false},
        {"Sub/a.log", true},
        {"Readme.LOG", true},
        {"cache.tmp/inner.pak", false}, // the folder itself is left out, so never reached
        {"cache.tmp", true},
        {"deep/.quillane-copying", true},
        {"deep/.Quillane-Managed", true},
        {"x.pak.quillane-part", true},
        {"x.pak", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(skip_in_copy(c.rel), c.skip) << c.rel;
}

TEST(CopyMarker, Form) {
    // The marker is JSON with two-space indent holding the source path and the given start time.
    EXPECT_EQ(*copy_marker_json("/d/Games/x", 12), "{\n  \"source\": \"/d/Games/x\",\n  \"started_at\": 12\n}");
    // A path byte that is not valid UTF-8 cannot go into JSON, so the call returns a Json error
    // instead of text.
    auto bad = copy_marker_json(std::string("/d/\xff"), 1);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, CoreError::Kind::Json);
}

TEST_F(Copy, ScanTakesGameFilesSortedAndLeavesLinksAlone) {
    make_source(src);
    // Links to a file and to a folder outside the tree; neither is in the expected list, so the
    // scan neither takes nor follows them.
    fs::create_symlink("/etc/hostname", src / "link.txt");
    fs::create_directory_symlink("/usr", src / "usr-link");
    auto scan = scan_copy_source(src, false);
    ASSERT_TRUE(scan) << scan.error().display();
    const std::vector<std::string> want{"Engine/x.dll",
                                        "MarrowgateGame/Binaries/Win64/MarrowgateClient-Win64-Shipping.exe",
                                        "MarrowgateGame/Config/a.ini",
                                        "MarrowgateGame/Content/Paks/big.pak",
                                        "MarrowgateGame/Content/Paks/mid.pak",
                                        "MarrowgateGame/Saved/Config/user.ini"};
    EXPECT_EQ(rels(*scan), want);
    // The sum of the taken files' sizes: with 9 MiB = 9,437,184 and 5 MiB = 5,242,880 it comes to
    // 14,683,238 bytes, and skipped files add nothing.
    EXPECT_EQ(scan->total_bytes, 64u + (9 << 20) + (5 << 20) + 100 + 3000 + 10);
    EXPECT_TRUE(std::is_sorted(scan->dirs.begin(), scan->dirs.end()));
    // Empty folders are listed so they can be recreated; skipped folders are not listed.
    EXPECT_NE(std::find(scan->dirs.begin(), scan->dirs.end(), "Empty/Dir"), scan->dirs.end());
    EXPECT_EQ(std::find(scan->dirs.begin(), scan->dirs.end(), "MarrowgateGame/Saved/Logs"), scan->dirs.end());
}

TEST_F(Copy, ScanOfADriveRootTakesOnlyTheGame) {
    const fs::path root = t / "drive";
    // With the root flag set, only the game folder, Engine and the top-level Launcher.exe are
    // taken; notes.md and Photos are left out.
    make_game(root);
    write_bytes(root / "Engine/e.dll", 5, 1);
    write_bytes(root / "Launcher.exe", 5, 2);
    write_bytes(root / "notes.md", 5, 3);
    write_bytes(root / "Photos/p.jpg", 5, 4);
    {
        // Left out by the root rule: never listed, so its fault never fires.
        FaultPlan plan(platform::FsOp::List, "Photos", 1, EACCES, true);
        auto scan = scan_copy_source(root, true);
        ASSERT_TRUE(scan) << scan.error().display();
        EXPECT_EQ(rels(*scan), (std::vector<std::string>{"Engine/e.dll", "Launcher.exe",
                                                         "MarrowgateGame/Binaries/Win64/"
                                                         "MarrowgateClient-Win64-Shipping.exe"}));
        EXPECT_EQ(plan.hits(), 0);
    }
    // A taken folder that cannot be listed fails the whole scan with the io error, unlike a
    // left-out one.
    FaultPlan plan(platform::FsOp::List, "Engine", 1, EACCES, true);
    auto scan = scan_copy_source(root, true);
    ASSERT_FALSE(scan);
    EXPECT_EQ(err_text(scan.error()), "io: Permission denied");
}

TEST_F(Copy, AlreadyCopiedAllowsTwoSecondsEitherWay) {
    write_bytes(dst / "f.bin", 10, 1);
    const std::int64_t t0 = platform::stat_nofollow(dst / "f.bin")->mtime_ns;
    struct Case {
        std::uint64_t size;
        std::int64_t modified;
        bool copied;
    } cases[] = {
        {10, t0, true},
        {10, t0 - 1'000'000'000, true},
        {10, t0 + 2'000'000'000, true},
        {10, t0 - 2'000'000'000, true},
        {10, t0 + 2'000'000'100, false},
        {10, t0 - 2'000'000'100, false},
        {11, t0, false},
    };
    // A file counts as copied when its size matches and its time is within 2 s, inclusive, of the
    // source's. So t0 ± 2,000,000,000 ns passes, t0 ± 2,000,000,100 ns fails, and size 11 against
    // 10 fails at any time.
    for (const auto& c : cases)
        EXPECT_EQ(already_copied(GameFolder(dst), {"f.bin", c.size, c.modified}), c.copied) << c.modified - t0;
    fs::create_directories(dst / "d");
    // A folder under the name, or nothing at all, is never a copied file.
    EXPECT_FALSE(already_copied(GameFolder(dst), {"d", 0, t0}));
    EXPECT_FALSE(already_copied(GameFolder(dst), {"missing", 10, t0}));
}

TEST_F(Copy, PlanNeedsSpaceForWhatIsMissingPlusTheMargin) {
    make_source(src);
    auto scan = scan_copy_source(src, false);
    // One file already copied (same size, time within 2 s): not needed again.
    fs::create_directories(dst / "MarrowgateGame/Content/Paks");
    fs::copy_file(src / "MarrowgateGame/Content/Paks/big.pak", dst / "MarrowgateGame/Content/Paks/big.pak");
    // One second later than the source keeps it inside the 2 s window, so big.pak counts as done.
    fs::last_write_time(dst / "MarrowgateGame/Content/Paks/big.pak",
                        fs::last_write_time(src / "MarrowgateGame/Content/Paks/big.pak") + std::chrono::seconds(1));
    // The copying marker makes this an interrupted copy to resume rather than a fresh one.
    write_bytes(dst / ".quillane-copying", 2, 1);
    auto plan = plan_copy(src, GameFolder(dst), opts);
    ASSERT_TRUE(plan) << plan.error().display();
    EXPECT_EQ(plan->state, TargetState::Resumable);
    // Traced: the scan total, minus big.pak's 9 MiB already in place, plus the default margin.
    EXPECT_EQ(plan->need_bytes, scan->total_bytes - (9 << 20) + opts.margin_bytes);
    EXPECT_FALSE(plan->problem);

    // 9 GiB to copy, 10 GiB free: 11 GiB needed with the margin.
    opts.margin_bytes = 2 * GiB;
    opts.free_override = 10 * GiB;
    // The fourth value is chosen so that margin plus the whole scan is exactly 11 GiB for this
    // empty target. That is 11,811,160,064 bytes against 10 GiB = 10,737,418,240, shown in decimal
    // GB as 11.81 and 10.74.
    auto tight = plan_copy(
        src, GameFolder(t / "Games/Other"),
        CopyOptions{opts.free_override, opts.progress_interval, 4, 9 * GiB - scan->total_bytes + 2 * GiB, true});
    ASSERT_TRUE(tight);
    ASSERT_TRUE(tight->problem);
    EXPECT_EQ(error_to_ui_string(CoreError::from_clone(*tight->problem)),
              "NO_SPACE: 磁盘空间不足：需要 11.81 GB，可用 10.74 GB");
    // plan_copy reports the shortage inside a successful plan, while prepare_copy turns the same
    // shortage into an error.
    auto prepared = prepare_copy(src, GameFolder(t / "Games/Other"),
                                 CopyOptions{10 * GiB, opts.progress_interval, 4, 11 * GiB, true});
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().clone.code(), "NO_SPACE");

    // A managed target needs nothing.
    write_bytes(t / "Games/M/.quillane-managed", 2, 1);
    opts.free_override = 0;
    auto managed = plan_copy(src, GameFolder(t / "Games/M"), opts);
    ASSERT_TRUE(managed);
    EXPECT_EQ(managed->need_bytes, 0u);
    EXPECT_FALSE(managed->problem);

    // A source holding no game fails the plan itself rather than setting a problem.
    EXPECT_EQ(plan_copy(t / "nothing", GameFolder(dst), opts).error().clone.code(), "SOURCE_INVALID");
}

TEST_F(Copy, RunningGameIsTheProblemEvenWhenSpaceIsShort) {
    make_source(src);
    // The pid in the name keeps the check from matching another run's fake process.
    const std::string name = "bm-fake-" + std::to_string(::getpid()) + ".exe";
    bm::test::FakeProcess game(t / "bin", name);
    // Waits until the fake game shows as running, so the checks below do not race its start.
    ASSERT_TRUE(bm::test::wait_until([&] { return is_game_running(name); }));
    opts.skip_running_check = false;
    opts.game_exe = name;
    // One free byte would also fail the space check; the running game is still the problem
    // reported.
    opts.free_override = 1;
    auto plan = plan_copy(src, GameFolder(dst), opts);
    ASSERT_TRUE(plan);
    ASSERT_TRUE(plan->problem);
    EXPECT_EQ(plan->problem->code(), "GAME_RUNNING");
    auto r = copy_game(src, GameFolder(dst), opts, nullptr, cancel);
    ASSERT_FALSE(r);
    EXPECT_EQ(err_text(r.error()), "GAME_RUNNING: 请先关闭游戏");
    // copy_game refuses before creating anything at the target.
    EXPECT_FALSE(fs::exists(dst));
}

TEST_F(Copy, FullCopyMarksTargetPrimesCacheAndReportsProgress) {
    make_source(src);
    std::mutex m;
    std::vector<CopyProgress> reports;
    // A short interval so that even a run this small gives a start report and an end report.
    opts.progress_interval = std::chrono::milliseconds(50);
    auto info = copy_game(
        src, GameFolder(dst), opts,
        [&](const CopyProgress& p) {
            std::lock_guard lock(m);
            reports.push_back(p);
        },
        cancel);
    ASSERT_TRUE(info) << info.error().display();
    auto scan = scan_copy_source(src, false);
    EXPECT_EQ(info->files, scan->files.size());
    EXPECT_EQ(info->bytes, scan->total_bytes);
    EXPECT_EQ(info->source, fs::canonical(src));
    EXPECT_EQ(copy_digest(dst), copy_digest(src));
    EXPECT_TRUE(fs::is_regular_file(dst / ".quillane-managed"));
    EXPECT_FALSE(fs::exists(dst / ".quillane-copying"));
    EXPECT_FALSE(fs::exists(dst / "MarrowgateGame/Saved/Logs"));
    EXPECT_TRUE(fs::is_directory(dst / "Empty/Dir"));
    for (auto it = fs::recursive_directory_iterator(dst); it != fs::recursive_directory_iterator(); ++it)
        EXPECT_FALSE(it->path().string().ends_with(".quillane-part")) << it->path();
    // The marker records the number of files copied.
    EXPECT_EQ(read_managed_info(dst)->files, info->files);
    // Copied files keep the source's times.
    for (const auto& f : scan->files)
        EXPECT_EQ(platform::stat_nofollow(dst / f.rel)->mtime_ns, f.modified) << f.rel;
    // The copy fills the verify cache with each file's source time and digest, one entry per
    // scanned file.
    const auto cache = load_verify_cache(dst);
    EXPECT_EQ(cache.files.size(), scan->files.size());
    for (const auto& f : scan->files) {
        ASSERT_TRUE(cache.files.contains(f.rel)) << f.rel;
        EXPECT_EQ(cache.files.at(f.rel).mtime_ns, static_cast<std::uint64_t>(f.modified));
        EXPECT_EQ(cache.files.at(f.rel).sha256, bm::test::sha256_of(src / f.rel));
    }
    // The first report comes before any byte is copied and names no file. The last has all bytes
    // and files done, a positive rate and no time left.
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports.front().copied, 0u);
    EXPECT_FALSE(reports.front().file);
    EXPECT_EQ(reports.back().copied, scan->total_bytes);
    EXPECT_EQ(reports.back().total, scan->total_bytes);
    EXPECT_EQ(reports.back().files_done, scan->files.size());
    EXPECT_FALSE(reports.back().file);
    EXPECT_GT(reports.back().bytes_per_sec, 0u);
    EXPECT_EQ(reports.back().eta_secs, 0u);
    // The start line in the log carries the target's state; an untouched target logs Fresh.
    const auto tail = log_tail(10);
    bool logged = false;
    for (const auto& l : tail)
        logged |= l.find("copy start: ") != std::string::npos && l.find("state=Fresh") != std::string::npos;
    EXPECT_TRUE(logged);

    // A second copy onto the managed result returns its marker and writes nothing.
    const auto before = fs::last_write_time(dst / ".quillane-managed");
    auto again = copy_game(src, GameFolder(dst), opts, nullptr, cancel);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->completed_at, info->completed_at);
    EXPECT_EQ(fs::last_write_time(dst / ".quillane-managed"), before);
}

TEST_F(Copy, CancelThenResumeSkipsFinishedFiles) {
    make_source(src);
    for (int i = 0; i < 12; ++i)
        write_bytes(src / ("MarrowgateGame/Content/p" + std::to_string(i) + ".pak"), 6 << 20, 10 + i);
    // One worker and a zero interval make files finish in turn, each finish reported, so the
    // callback can stop the run after three.
    opts.workers = 1;
    opts.progress_interval = std::chrono::milliseconds(0);
    std::atomic<int> finished{0};
    auto first = copy_game(
        src, GameFolder(dst), opts,
        [&](const CopyProgress& p) {
            if (p.files_done >= 3) cancel = true;
            finished = static_cast<int>(p.files_done);
        },
        cancel);
    ASSERT_FALSE(first);
    EXPECT_EQ(err_text(first.error()), "CANCELLED: 已取消");
    // A cancelled copy keeps the copying marker, writes no managed marker and leaves no part file.
    EXPECT_TRUE(fs::is_regular_file(dst / ".quillane-copying"));
    EXPECT_FALSE(fs::exists(dst / ".quillane-managed"));
    for (auto it = fs::recursive_directory_iterator(dst); it != fs::recursive_directory_iterator(); ++it)
        EXPECT_FALSE(it->path().string().ends_with(".quillane-part")) << it->path();
    bool logged = false;
    for (const auto& l : log_tail(5))
        logged |= l.ends_with("copy error: 已取消");
    EXPECT_TRUE(logged);

    // The second run opens only what the first did not finish.
    cancel = false;
    std::vector<CopyProgress> reports;
    // With error 0 and a count of 1<<30 this plan fails nothing and only counts opens under the
    // source. The expected count is the scan size minus the three files already finished.
    FaultPlan count(platform::FsOp::Open, (src / "").string(), 1 << 30, 0);
    auto second = copy_game(
        src, GameFolder(dst), opts, [&](const CopyProgress& p) { reports.push_back(p); }, cancel);
    ASSERT_TRUE(second) << second.error().display();
    auto scan = scan_copy_source(src, false);
    EXPECT_EQ(count.hits(), static_cast<int>(scan->files.size()) - 3);
    EXPECT_EQ(copy_digest(dst), copy_digest(src));
    bool resumed = false;
    for (const auto& l : log_tail(10))
        resumed |= l.find("state=Resumable") != std::string::npos;
    EXPECT_TRUE(resumed);
    EXPECT_EQ(reports.back().copied, scan->total_bytes);
}

TEST_F(Copy, FileErrorIsCopyFailedAndLeavesTheTargetResumable) {
    make_source(src);
    const std::string mid = "MarrowgateGame/Content/Paks/mid.pak";
    // A file has this name, the target path plus the part suffix, until it is complete.
    const std::string part = (dst / mid).string() + ".quillane-part";
    // The message carries the error as it displays: its kind, the system's
    // reason and the file it happened at.
    struct Case {
        platform::FsOp op;
        std::string needle;
        int err;
        std::string error;
    } cases[] = {
        // Writing the target.
        {platform::FsOp::Write, "mid.pak", ENOSPC, "io: No space left on device (" + part + ")"},
        // Reading the source.
        {platform::FsOp::Read, (src / mid).string(), EIO, "io: Input/output error (" + (src / mid).string() + ")"},
        // Reading back for the digest.
        {platform::FsOp::Read, mid + ".quillane-part", EIO, "io: Input/output error (" + part + ")"},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty target, so the fault hits the first attempt at mid.pak.
        fs::remove_all(dst);
        {
            // Fails the operation once, at a path containing the needle. The needle
            // mid.pak.quillane-part singles out the read-back of the written part rather than the
            // source read.
            FaultPlan plan(c.op, c.needle, 1, c.err);
            auto r = copy_game(src, GameFolder(dst), opts, nullptr, cancel);
            ASSERT_FALSE(r) << c.needle;
            EXPECT_EQ(err_text(r.error()), "COPY_FAILED: 复制 " + mid + " 失败：" + c.error);
        }
        // After the failure the target stays marked as copying without a managed marker, and
        // check_copy_target calls it resumable. The rerun without the fault then completes it and
        // stores mid.pak's digest.
        EXPECT_TRUE(fs::is_regular_file(dst / ".quillane-copying"));
        EXPECT_FALSE(fs::exists(dst / ".quillane-managed"));
        EXPECT_FALSE(fs::exists(dst / mid)) << c.needle; // never a half file under the real name
        EXPECT_EQ(check_copy_target(src, GameFolder(dst)), TargetState::Resumable);
        auto again = copy_game(src, GameFolder(dst), opts, nullptr, cancel);
        ASSERT_TRUE(again) << again.error().display();
        EXPECT_EQ(copy_digest(dst), copy_digest(src));
        EXPECT_EQ(load_verify_cache(dst).files.at(mid).sha256, bm::test::sha256_of(src / mid));
    }
}

TEST_F(Copy, FolderAndMarkerFailuresEndTheCopyEarly) {
    make_source(src);
    {
        // A failed folder creation stops the copy and is reported against the folder's relative
        // path.
        FaultPlan plan(platform::FsOp::Mkdir, "Content", 1, EIO);
        auto r = copy_game(src, GameFolder(dst), opts, nullptr, cancel);
        ASSERT_FALSE(r);
        EXPECT_EQ(err_text(r.error()), "COPY_FAILED: 复制 MarrowgateGame/Content 失败：io: Input/output error (" +
                                           (dst / "MarrowgateGame/Content").string() + ")");
    }
    {
        // The managed marker is put in place by a rename. When that fails, the error is the plain
        // io error rather than COPY_FAILED, and the target stays marked as copying.
        FaultPlan plan(platform::FsOp::Rename, ".quillane-managed", 1, EIO);
        // A separate target, so the folder left by the first block does not affect this one.
        auto r = copy_game(src, GameFolder(t / "Games/Two"), opts, nullptr, cancel);
        ASSERT_FALSE(r);
        EXPECT_TRUE(err_text(r.error()).starts_with("io: Input/output error")) << err_text(r.error());
        EXPECT_TRUE(fs::is_regular_file(t / "Games/Two/.quillane-copying"));
        EXPECT_FALSE(fs::exists(t / "Games/Two/.quillane-managed"));
    }
}

TEST_F(Copy, TargetChangedDuringTheCopyIsVerifyFailed) {
    make_source(src);
    opts.workers = 1;
    opts.progress_interval = std::chrono::milliseconds(0);
    bool removed = false;
    // Largest first: once the second file is under way, the first is done.
    auto r = copy_game(
        src, GameFolder(dst), opts,
        [&](const CopyProgress& p) {
            if (!removed && p.file == "MarrowgateGame/Content/Paks/mid.pak") {
                fs::remove(dst / "MarrowgateGame/Content/Paks/big.pak");
                removed = true;
            }
        },
        cancel);
    ASSERT_FALSE(r);
    // The final check counts the target's files against the scan, so one removed file makes the
    // counts differ by one.
    EXPECT_EQ(err_text(r.error()), "VERIFY_FAILED: 复制不完整，请重试");
    EXPECT_EQ(r.error().clone.expected_files, r.error().clone.found_files + 1);
    EXPECT_TRUE(fs::is_regular_file(dst / ".quillane-copying"));
    EXPECT_FALSE(fs::exists(dst / ".quillane-managed"));
}

TEST_F(Copy, FileRewrittenAfterItsCopyGetsNoCacheEntry) {
    make_source(src);
    opts.workers = 1;
    opts.progress_interval = std::chrono::milliseconds(0);
    const std::string big = "MarrowgateGame/Content/Paks/big.pak";
    bool rewritten = false;
    // Largest first: once the second file is under way, the first is done.
    auto r = copy_game(
        src, GameFolder(dst), opts,
        [&](const CopyProgress& p) {
            if (!rewritten && p.file == "MarrowgateGame/Content/Paks/mid.pak") {
                write_bytes(dst / big, 9 << 20, 99); // same size, other bytes, a new time
                rewritten = true;
            }
        },
        cancel);
    // The rewrite keeps the size and the copy still succeeds; only big.pak's cache entry is
    // dropped.
    ASSERT_TRUE(r) << r.error().display();
    const auto cache = load_verify_cache(dst);
    EXPECT_FALSE(cache.files.contains(big)); // its digest no longer describes the file
    EXPECT_EQ(cache.files.at("MarrowgateGame/Content/Paks/mid.pak").sha256,
              bm::test::sha256_of(src / "MarrowgateGame/Content/Paks/mid.pak"));
}

TEST_F(Copy, PathsLongerThan260Characters) {
    std::string deep = "MarrowgateGame/Content";
    // Each piece adds 37 characters to the 22 of MarrowgateGame/Content, so eight pieces are
    // needed, giving a relative path of 318.
    while (deep.size() < 300)
        deep += "/a-rather-long-folder-name-0123456789";
    make_game(src);
    write_bytes(src / deep / "deep.pak", 1000, 9);
    ASSERT_GT((dst / deep / "deep.pak").string().size(), 260u);
    auto r = copy_game(src, GameFolder(dst), opts, nullptr, cancel);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(bm::test::sha256_of(dst / deep / "deep.pak"), bm::test::sha256_of(src / deep / "deep.pak"));
}

TEST_F(Copy, KilledCopyResumesAndNeverTouchesTheSource) {
    make_game(src);
    for (int i = 0; i < 40; ++i)
        write_bytes(src / ("MarrowgateGame/Content/f" + std::to_string(i) + ".pak"), 300'000, i);
    const std::string before = bm::test::tree_digest(src);
    // A helper binary built beside the tests, run with mode copy, a source and a target, gives a
    // copy that can be killed mid-run without killing the test.
    const std::string child = std::string(BM_TEST_BINARY_DIR) + "/tests/clone_copy_child";
    std::string a0 = child, mode = "copy", a1 = src.string(), a2 = dst.string();
    char* argv[] = {a0.data(), mode.data(), a1.data(), a2.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, child.c_str(), nullptr, nullptr, argv, environ), 0);
    // Counts finished files only: a file still being written ends in the part suffix, so its
    // extension is not .pak.
    const auto done_files = [&] {
        int n = 0;
        std::error_code ec;
        for (auto it = fs::directory_iterator(dst / "MarrowgateGame/Content", ec);
             !ec && it != fs::directory_iterator(); ++it)
            n += it->path().extension() == ".pak";
        return n;
    };
    const bool half_way = bm::test::wait_until([&] { return done_files() >= 5; });
    ::kill(pid, SIGKILL);
    // The child is killed whether or not the wait succeeded, and it is reaped before any assertion
    // can return early.
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(half_way);
    // Only a kill by signal proves the copy was cut off partway.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child finished before it was killed";
    EXPECT_TRUE(fs::is_regular_file(dst / ".quillane-copying"));
    EXPECT_FALSE(fs::exists(dst / ".quillane-managed"));

    auto r = copy_game(src, GameFolder(dst), opts, nullptr, cancel);
    ASSERT_TRUE(r) << r.error().display();
    // The source tree's digest is the same after the killed run and the resume.
    EXPECT_EQ(bm::test::tree_digest(src), before);
    EXPECT_EQ(copy_digest(dst), copy_digest(src));
    for (auto it = fs::recursive_directory_iterator(dst); it != fs::recursive_directory_iterator(); ++it)
        EXPECT_FALSE(it->path().string().ends_with(".quillane-part")) << it->path();
}

// A link planted at the copy's part name of a file still to be copied must
// not carry the file's bytes out of the target, nor become the copied file.
TEST_F(Copy, PlantedLinkAtAPartNameIsReplacedNotWrittenThrough) {
    make_source(src);
    opts.workers = 1;
    opts.progress_interval = std::chrono::milliseconds(0);
    // A first run cut off after one file leaves files still to copy.
    auto first = copy_game(
        src, GameFolder(dst), opts, [&](const CopyProgress& p) { cancel = cancel || p.files_done >= 1; }, cancel);
    ASSERT_FALSE(first);
    cancel = false;
    auto scan = scan_copy_source(src, false);
    ASSERT_TRUE(scan);
    std::vector<fs::path> victims;
    for (const auto& f : scan->files) {
        if (fs::exists(dst / f.rel)) continue;
        // Each link points at its own outside file with known text, so any write through a link
        // would show as changed text.
        const fs::path victim = t.write("outside/" + std::to_string(victims.size()), "not yours");
        fs::create_directories((dst / f.rel).parent_path());
        // The link sits exactly where the copy writes the file until it is complete.
        fs::create_symlink(victim, dst / (f.rel + std::string(kPartSuffix)));
        victims.push_back(victim);
    }
    ASSERT_FALSE(victims.empty());
    auto second = copy_game(
        src, GameFolder(dst), opts, [](const CopyProgress&) {}, cancel);
    EXPECT_TRUE(second) << (second ? "" : second.error().display());
    for (const auto& v : victims)
        EXPECT_EQ(bm::test::read_text(v), "not yours") << v;
    for (const auto& f : scan->files)
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dst / f.rel))) << f.rel;
    EXPECT_EQ(copy_digest(dst), copy_digest(src));
}

} // namespace

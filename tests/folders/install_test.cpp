/*
 * Tests installing the game from a manifest into a target folder, with each manifest file served
 * by a local HTTP server, and checks the folder state before, during and after the install. The
 * fixture builds the manifest, the served files and the expected contents together, then calls
 * install_game through one helper with generous free space and the running-game check off.
 * Progress callbacks look at the disk while the download runs, to see that the install-form
 * ".quillane-copying" marker is present the whole time. Other tests cover resuming after a cancel,
 * a killed child process or failed files, refusals that must leave no trace, free-space planning,
 * and the choice of default folder.
 */
#include <cerrno>
#include <cstdlib>
#include <gtest/gtest.h>
#include <unistd.h>

#include "files/download_fixture.hpp"
#include "folders/install.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "support/fs_faults.hpp"
#include "support/game_tree.hpp"
#include "support/http_server.hpp" // wait_until
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace bm;
using bm::test::Fault;
using bm::test::FaultPlan;

namespace {

// Files are sized in multiples of this plus a remainder, so a big file spans several parts: 4 *
// kChunk + 17 is 262161 bytes. The child process gets the same value on its command line.
constexpr std::uint64_t kChunk = 64 * 1024;
// The byte values are 1073741824 per GiB, and the expected texts give sizes in decimal GB. 2 *
// kGiB is 2147483648 and shows as "2.15 GB", kGiB shows as "1.07 GB", and 3 * kGiB / 2 shows as
// "1.61 GB".
constexpr std::uint64_t kGiB = 1ULL << 30;

// The tests compare this player-facing text exactly, code prefix included, such as "NO_SPACE: …".
std::string ui(const CoreError& e) { return error_to_ui_string(e); }

class Install : public ::testing::Test {
  protected:
    void SetUp() override {
        // This is set before each test for the code under test. The child process in the kill test
        // gets it again through its own environment list.
        setenv("QUILLANE_TESTS_ALLOW_TEMP", "1", 1);
        // The verify-cache test expects this release name back after a successful install.
        m.release = "r1";
    }
    // One call keeps three views in step: the manifest entry (size and sha256 of the bytes), the
    // served file with its optional fault script, and the expected content. The size and hash are
    // read before the bytes are moved into the map.
    void add(const std::string& path, std::string bytes, std::vector<Fault> script = {}) {
        m.files.push_back({path, bytes.size(), sha256_hex(bytes)});
        srv.file("/g/" + path, bytes, std::move(script));
        content[path] = std::move(bytes);
    }
    // These are four files, including a multi-part pak and an empty file, so a full install
    // reports info.files == 4. Their total is 263170 bytes.
    void add_default_files() {
        add("MarrowgateGame/Binaries/Win64/MarrowgateClient-Win64-Shipping.exe", "exe bytes");
        add("MarrowgateGame/Content/Paks/base.pak", test::pseudo_random_bytes(4 * kChunk + 17, 1));
        add("Engine/a.bin", test::pseudo_random_bytes(1000, 2));
        add("empty.txt", "");
    }
    std::unique_ptr<Downloader> downloader() { return new_downloader(test::small_plan({srv.url("/g")})); }
    // The default free space of 2^50 bytes means the space check never refuses. With skip_running
    // true, no game process is looked for. Only the refusal test passes real values for both.
    Result<InstallOutcome> install(Downloader& d, const ProgressFn& progress = {},
                                   std::optional<std::uint64_t> free = 1ULL << 50, bool skip_running = true) {
        SyncOptions o;
        o.files_parallel = 2;
        return install_game(GameFolder(target), m, d, o, free, skip_running, progress, game_exe);
    }
    // The refusal test replaces this with a per-process fake name, so a real game on the machine
    // cannot affect it.
    std::string game_exe{GAME_EXE_NAME};
    // Each file must match byte for byte, the managed marker must exist, and the copying marker
    // must be gone.
    void expect_installed() {
        for (const auto& [path, bytes] : content)
            EXPECT_TRUE(test::read_text(target / path) == bytes) << path;
        EXPECT_TRUE(fs::is_regular_file(target / ".quillane-managed"));
        EXPECT_FALSE(fs::exists(target / ".quillane-copying"));
    }
    // The marker must be a JSON object with kind "download" and a started_at field, and must have
    // no "source" key. Unreadable or missing text makes parse fail, which gives false.
    bool copying_marker_is_the_install_form() {
        auto v = json::parse(test::read_text(target / ".quillane-copying"));
        return v && v->is_object() && v->value("kind", "") == "download" && v->contains("started_at") &&
               !v->contains("source");
    }

    test::HttpServer srv;
    test::TempDir t;
    // The target starts out missing. Tests that need other targets assign this member.
    fs::path target = t / "Games/Calderine-CN";
    Manifest m;
    std::map<std::string, std::string> content;
};

TEST_F(Install, MissingFolderIsCreatedFilledAndMarkedManaged) {
    add_default_files();
    auto d = downloader();
    std::atomic<int> events{0}, marker_seen{0};
    const std::uint64_t before = platform::unix_seconds();
    // The callback runs at each download event, so marker_seen equals events only if the marker
    // was present at every one of them.
    auto r = install(*d, [&](const DownloadEvent&) {
        ++events;
        if (copying_marker_is_the_install_form()) ++marker_seen;
    });
    ASSERT_TRUE(r) << ui(r.error());
    EXPECT_GT(events.load(), 0);
    EXPECT_EQ(marker_seen.load(), events.load()); // the copying marker stands throughout the download
    expect_installed();

    const ManagedInfo& info = r->info;
    EXPECT_FALSE(info.source);
    EXPECT_EQ(info.launcher_version, "0.1.0");
    EXPECT_EQ(info.files, 4u);
    EXPECT_EQ(info.bytes, manifest_total_bytes(m));
    EXPECT_GE(info.completed_at, before);
    EXPECT_LE(info.completed_at, platform::unix_seconds());
    auto on_disk = read_managed_info(target);
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(on_disk->completed_at, info.completed_at);
    EXPECT_EQ(on_disk->files, 4u);
    EXPECT_EQ(r->report.downloaded.size(), 4u);

    // The verify cache knows every file, so the next check reads nothing.
    const VerifyCache cache = load_verify_cache(target);
    EXPECT_EQ(cache.release, "r1");
    for (const auto& f : m.files) {
        auto it = cache.files.find(f.path);
        ASSERT_NE(it, cache.files.end()) << f.path;
        EXPECT_EQ(it->second.sha256, f.sha256) << f.path;
    }
    // The folder now reads as Managed, unlike the Resumable state an interrupted install leaves.
    EXPECT_EQ(check_install_target(GameFolder(target)), TargetState::Managed);
}

TEST_F(Install, PausedInstallResumesWithoutFetchingFinishedFilesAgain) {
    add("small.bin", "small and quick");
    // The throttle keeps the big file downloading after small.bin finishes, so the cancel below
    // lands mid-install.
    add("MarrowgateGame/Content/Paks/big.pak", test::pseudo_random_bytes(8 * kChunk, 3),
        {Fault{.throttle_bps = 1'000'000}});
    auto d = downloader();
    auto r = install(*d, [&](const DownloadEvent& ev) {
        // The cancel flag is set from inside the progress callback as soon as small.bin reports
        // Done.
        if (auto* done = std::get_if<dl::Done>(&ev); done && done->path == "small.bin") d->cancel->store(true);
    });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(CoreError::Kind::Cancelled));
    EXPECT_TRUE(copying_marker_is_the_install_form());
    EXPECT_FALSE(fs::exists(target / ".quillane-managed"));
    EXPECT_EQ(check_install_target(GameFolder(target)), TargetState::Resumable);
    EXPECT_FALSE(check_uninstall(GameFolder(target), true)); // an interrupted install may be deleted

    // The same downloader is reused, so its cancel flag must be cleared or the retry would stop at
    // once.
    d->cancel->store(false);
    auto again = install(*d);
    ASSERT_TRUE(again) << ui(again.error());
    expect_installed();
    // A single request in total shows that the resumed install kept the finished small.bin and did
    // not fetch it again.
    EXPECT_EQ(srv.request_count("/g/small.bin"), 1u);
    EXPECT_EQ(again->info.files, 2u);
}

TEST_F(Install, KilledInstallIsResumedByTheNextOne) {
    add("small.bin", "quick");
    // Two parts arrive, every later one stalls: the child can store parts but
    // never finish, however slowly this test gets to kill it.
    const std::string big = "MarrowgateGame/Content/Paks/big.pak";
    add(big, test::pseudo_random_bytes(24 * kChunk + 9, 4),
        {Fault{}, Fault{}, Fault{.stall_after = 0, .stall_for = std::chrono::minutes(5)}});
    // The child reads the manifest from this file, since it cannot share the fixture's memory.
    t.write("manifest.json", json::to_value(m).dump());
    // The part state is recorded beside the file under its name plus ".part.json". Any part
    // flagged done means data is stored and recorded.
    const fs::path record = target / "MarrowgateGame/Content/Paks/big.pak.part.json";
    auto child = platform::spawn_process(
        {fs::path(BM_TEST_BINARY_DIR) / "tests" / "engine_child",
         {"install", target.string(), (t / "manifest.json").string(), srv.url("/g"), std::to_string(kChunk)},
         {{"QUILLANE_TESTS_ALLOW_TEMP", "1"}},
         {}});
    ASSERT_TRUE(child) << ui(child.error());
    // Killed once some part of the big file is stored and recorded.
    const bool half_way = test::wait_until(
        [&] {
            auto text = platform::read_file(record);
            if (!text) return false;
            auto st = parse_part_state(*text);
            return st && std::find(st->done.begin(), st->done.end(), true) != st->done.end();
        },
        std::chrono::seconds(20));
    // The kill and wait happen before half_way is asserted, so a timed-out wait never leaves the
    // child running.
    ASSERT_TRUE(child->kill());
    ASSERT_TRUE(child->wait());
    ASSERT_TRUE(half_way);
    EXPECT_TRUE(copying_marker_is_the_install_form());
    EXPECT_FALSE(fs::exists(target / ".quillane-managed"));
    EXPECT_EQ(check_install_target(GameFolder(target)), TargetState::Resumable);

    // A server of its own for the resume: the stalled answers keep theirs busy.
    test::HttpServer fresh;
    // The fresh server has the same bytes and no fault scripts.
    for (const auto& [path, bytes] : content)
        fresh.file("/g/" + path, bytes);
    auto d = new_downloader(test::small_plan({fresh.url("/g")}));
    auto r = install(*d);
    ASSERT_TRUE(r) << ui(r.error());
    expect_installed();
    EXPECT_LT(d->net_bytes.load(), manifest_total_bytes(m)); // stored parts were kept
    EXPECT_EQ(r->info.files, 2u);
}

TEST_F(Install, IncompleteDownloadIsANetworkErrorAndTheNextInstallFinishes) {
    add("ok.bin", "fine");
    // Each request for broken.bin gets status 500, so the install ends with one file failed and
    // still bad.
    add("broken.bin", "never arrives", {Fault{.status = 500}});
    auto d = downloader();
    auto r = install(*d);
    ASSERT_FALSE(r);
    EXPECT_EQ(ui(r.error()), "network: 1 files failed, 1 still bad after download");
    EXPECT_TRUE(copying_marker_is_the_install_form());
    EXPECT_FALSE(fs::exists(target / ".quillane-managed"));
    // After a failed install no verify cache exists, so its release is empty.
    EXPECT_FALSE(load_verify_cache(target).release);

    // Serving broken.bin again without a fault script lets the retry finish. ok.bin, already
    // stored, is not requested again.
    srv.file("/g/broken.bin", "never arrives");
    auto again = install(*d);
    ASSERT_TRUE(again) << ui(again.error());
    expect_installed();
    EXPECT_EQ(srv.request_count("/g/ok.bin"), 1u);
}

TEST_F(Install, OverAManagedFolderKeepsItsMarkerAndWritesNoCopyingMarker) {
    add("a.bin", "new content");
    add("b.bin", "same");
    // An existing managed marker with made-up values must come through unchanged, and the outcome
    // reports the same values, files 99.
    t.write("Games/Calderine-CN/.quillane-managed",
            R"({"completed_at": 7, "launcher_version": "0.0.9", "files": 99, "bytes": 5})");
    t.write("Games/Calderine-CN/a.bin", "old");
    t.write("Games/Calderine-CN/b.bin", "same");
    auto d = downloader();
    std::atomic<bool> copying_seen{false};
    auto r = install(*d, [&](const DownloadEvent&) {
        if (fs::exists(target / ".quillane-copying")) copying_seen = true;
    });
    ASSERT_TRUE(r) << ui(r.error());
    EXPECT_FALSE(copying_seen.load());
    expect_installed();
    auto info = read_managed_info(target);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->completed_at, 7u);
    EXPECT_EQ(info->launcher_version, "0.0.9");
    EXPECT_EQ(info->files, 99u);
    EXPECT_EQ(info->bytes, 5u);
    EXPECT_EQ(r->info.files, 99u);
    // b.bin already matches, so only a.bin is fetched.
    EXPECT_EQ(r->report.downloaded, (std::vector<std::string>{"a.bin"}));
}

TEST_F(Install, RefusalsTouchNothing) {
    add_default_files();
    // A name that includes the pid lets the fake process be found without confusing it with any
    // other process.
    const std::string exe = "bm-fake-" + std::to_string(::getpid()) + ".exe";
    game_exe = exe;
    // ProgramFiles points into the temp folder, so that path is treated as a forbidden system
    // folder.
    setenv("ProgramFiles", (t / "progfiles").c_str(), 1);
    bm::test::make_game(t / "Installed/Calderine-CN");
    // A home folder on a read-only filesystem and no other place: the
    // default target is still under it.
    const fs::path ro_home = t / "ro-home";
    fs::create_directories(ro_home);
    // Every mkdir under ro_home fails with EROFS, as on a read-only filesystem.
    FaultPlan read_only(platform::FsOp::Mkdir, ro_home.string(), 1, EROFS, true);
    struct Case {
        const char* name;
        fs::path target;
        std::optional<std::uint64_t> free;
        bool game_runs;
        std::string want;
    } cases[] = {
        {"foreign", t / "Foreign", 1ULL << 50, false, "TARGET_FOREIGN: 这个位置已经有别的文件，请换一个位置"},
        {"nested", t / "Installed/Calderine-CN/MarrowgateGame/Content", 1ULL << 50, false,
         "TARGET_NESTED: 不能放在游戏目录里面，请换一个位置"},
        {"forbidden", t / "progfiles/Games/Calderine-CN", 1ULL << 50, false,
         "FORBIDDEN_DIR: 不能放在系统或临时文件夹里，请换一个位置"},
        {"no space", t / "Games/Calderine-CN", kGiB, false, "NO_SPACE: 磁盘空间不足：需要 2.15 GB，可用 1.07 GB"},
        {"game runs", t / "Games/Calderine-CN", 1ULL << 50, true, "GAME_RUNNING: 请先关闭游戏"},
        {"read-only home", default_install_dir({ro_home}, ro_home), 1ULL << 50, false,
         "TARGET_READ_ONLY: 这个位置不能写入，请换一个位置"},
    };
    // The foreign folder holds a file of the player's, which must survive the refusal.
    t.write("Foreign/readme.txt", "mine");
    auto d = downloader();
    for (const auto& c : cases) {
        std::optional<bm::test::FakeProcess> game;
        if (c.game_runs) {
            game.emplace(t / "bin", exe);
            ASSERT_TRUE(bm::test::wait_until([&] { return is_game_running(exe); }));
        }
        target = c.target;
        // The running check is enabled here (false) so the "game runs" case can refuse.
        auto r = install(*d, {}, c.free, false);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(ui(r.error()), c.want) << c.name;
        EXPECT_FALSE(fs::exists(c.target / ".quillane-copying")) << c.name;
        EXPECT_FALSE(fs::exists(c.target / ".quillane-managed")) << c.name;
        // "foreign" and "nested" point at folders that already exist. For every other case the
        // refusal must not even create the target.
        if (std::string(c.name) != "foreign" && std::string(c.name) != "nested") {
            EXPECT_FALSE(fs::exists(c.target)) << c.name;
        }
    }
    // Every refusal happens before any HTTP request.
    EXPECT_EQ(srv.request_count(), 0u);
    EXPECT_EQ(test::read_text(t / "Foreign/readme.txt"), "mine");
}

TEST_F(Install, FolderAndMarkerWriteFailuresEndTheInstallBeforeAnyDownload) {
    add_default_files();
    struct Case {
        platform::FsOp op;
        const char* needle;
        int err;
        std::string want;
    } cases[] = {
        {platform::FsOp::Mkdir, "Calderine-CN", EACCES, "io: Permission denied"},
        {platform::FsOp::Rename, ".quillane-copying", ENOSPC, "io: No space left on device"},
        {platform::FsOp::Write, ".quillane-copying", EIO, "io: Input/output error"},
    };
    auto d = downloader();
    for (const auto& c : cases) {
        {
            // The fault is scoped to one case, so the state check below runs on a healthy
            // filesystem.
            FaultPlan plan(c.op, c.needle, 1, c.err, true);
            auto r = install(*d);
            ASSERT_FALSE(r) << c.needle;
            // A rfind result of 0 at position 0 is a prefix test. The error text may go on with a
            // path.
            EXPECT_EQ(ui(r.error()).rfind(c.want, 0), 0u) << ui(r.error()); // the path may follow
        }
        // Nothing half-written stays behind to make the folder look foreign.
        EXPECT_EQ(check_install_target(GameFolder(target)), TargetState::Fresh) << c.needle;
    }
    EXPECT_EQ(srv.request_count(), 0u);
}

// Only the size on disk is compared, never the content, so the files with 'a'-repeated hashes
// still count as present. The expected total is 10 + 100 + 1000 + 10000 = 11110, and a missing
// folder gives the manifest total of 11118.
TEST_F(Install, RemainingBytesCountWhatIsNotThereAtItsSize) {
    struct Case {
        const char* path;
        std::uint64_t size;
        const char* on_disk; // nullptr: nothing; "/": a folder
        bool counted;
    } cases[] = {
        {"present.bin", 5, "12345", false}, {"content-not-read.bin", 3, "xyz", false},
        {"short.bin", 10, "1234", true},    {"missing.bin", 100, nullptr, true},
        {"a/folder.bin", 1000, "/", true},  {"../outside.bin", 10'000, nullptr, true},
    };
    std::uint64_t want = 0;
    for (const auto& c : cases) {
        m.files.push_back({c.path, c.size, std::string(64, 'a')});
        if (c.on_disk && std::string(c.on_disk) == "/")
            fs::create_directories(target / c.path);
        else if (c.on_disk)
            t.write("Games/Calderine-CN/" + std::string(c.path), c.on_disk);
        if (c.counted) want += c.size;
    }
    EXPECT_EQ(remaining_install_bytes(m, GameFolder(target)), want);
    EXPECT_EQ(remaining_install_bytes(m, GameFolder(t / "nowhere")), manifest_total_bytes(m));
}

TEST_F(Install, PlanAlwaysKeepsTheMarginFree) {
    // The 7 bytes of these files are already on disk at full size, so nothing remains to download.
    m.files = {{"a.bin", 3, std::string(64, 'a')}, {"b.bin", 4, std::string(64, 'b')}};
    t.write("Games/Calderine-CN/a.bin", "abc");
    t.write("Games/Calderine-CN/b.bin", "abcd");
    struct Case {
        const char* marker;
        TargetState state;
    } cases[] = {{".quillane-copying", TargetState::Resumable}, {".quillane-managed", TargetState::Managed}};
    for (const auto& c : cases) {
        // The previous iteration's copying marker is removed so the managed case sees only its own
        // marker.
        fs::remove(target / ".quillane-copying");
        t.write("Games/Calderine-CN/" + std::string(c.marker), "{}");
        auto plan = plan_install(m, GameFolder(target), 3 * kGiB / 2, true);
        ASSERT_TRUE(plan) << c.marker;
        EXPECT_EQ(plan->state, c.state);
        // With nothing remaining, the need is the 2 GiB margin alone. The free 1.5 GiB falls
        // short, so the plan carries NO_SPACE as a problem and is not a failure.
        EXPECT_EQ(plan->need_bytes, 2 * kGiB);
        EXPECT_EQ(plan->total_bytes, 7u);
        EXPECT_EQ(plan->target, target);
        ASSERT_TRUE(plan->problem) << c.marker;
        EXPECT_EQ(plan->problem->code(), "NO_SPACE");
        EXPECT_EQ(plan->problem->display(), "磁盘空间不足：需要 2.15 GB，可用 1.61 GB");
    }
    // Enough space, and the real free space when no override is given.
    auto roomy = plan_install(m, GameFolder(t / "Games2/Calderine-CN"), 2 * kGiB + 7, true);
    ASSERT_TRUE(roomy);
    EXPECT_FALSE(roomy->problem);
    // Nothing exists in Games2, so the need is all 7 bytes plus the margin. Free space equal to
    // that is enough.
    EXPECT_EQ(roomy->need_bytes, 2 * kGiB + 7);
    // With nullopt the plan measures the real free space and reports it.
    auto real = plan_install(m, GameFolder(t / "Games2/Calderine-CN"), std::nullopt, true);
    ASSERT_TRUE(real);
    EXPECT_TRUE(real->free_bytes);
    // A refused target is the plan's failure, not its problem.
    t.write("Foreign/x", "x");
    auto refused = plan_install(m, GameFolder(t / "Foreign"), std::nullopt, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().clone.code(), "TARGET_FOREIGN");
}

// The expected marker text has exactly two keys, a two-space indent, and no trailing newline.
TEST(InstallMarker, Form) { EXPECT_EQ(install_marker_json(3), "{\n  \"kind\": \"download\",\n  \"started_at\": 3\n}"); }

// The default installation folder: only where the player can create it, one
// root per filesystem with the home folder standing for its own, home first
// on a tie. Every folder here is on the one temp filesystem, as home and `/`
// are on a machine with one disk. The fault hook stands in for a root the
// player may not write to (the tests run as root, where permissions stop nothing).
TEST(DefaultInstallDir, OneThePlayerCanCreate) {
    bm::test::TempDir t;
    const fs::path home = t / "home", other = t / "other", locked = t / "locked";
    for (const auto& d : {home, other, locked})
        fs::create_directories(d);
    // Only a mkdir of exactly `locked` fails, so `locked` counts as a root the player cannot
    // create in.
    bm::test::FsFaults faults(
        [&](platform::FsOp op, const fs::path& p) { return op == platform::FsOp::Mkdir && p == locked ? EACCES : 0; });
    struct Row {
        const char* what;
        std::vector<fs::path> roots;
        std::optional<fs::path> home;
        fs::path want;
    } rows[] = {
        {"home and / on one disk", {home, other}, home, install_dir_for(home)},
        {"home listed later", {other, home}, home, install_dir_for(home)},
        {"no home among them: the first", {other, t / "other2"}, home, install_dir_for(other)},
        {"an unwritable root is skipped", {locked, other}, home, install_dir_for(other)},
        {"even when it is the home folder", {locked, other}, locked, install_dir_for(other)},
        {"nothing writable: under home", {locked}, home, install_dir_for(home)},
        {"nothing at all, no home", {}, std::nullopt, install_dir_for("/")},
    };
    // The folder is created before the loop, since the "no home" row needs it to exist as a
    // writable root.
    fs::create_directories(t / "other2");
    for (const auto& r : rows)
        EXPECT_EQ(default_install_dir(r.roots, r.home), r.want) << r.what;
}

} // namespace

/*
 * Exercises game-folder synchronisation end to end. sync_game_files, run_download_pool and
 * download_file fetch a manifest's files from a local test HTTP server into a temporary folder.
 * The tests then check the folder's contents, the requests the server saw and their Range headers,
 * log lines, progress events, the verify cache and the part-file resume records. Site ties one
 * server, one folder, one manifest and the expected bytes together through add. Server fault
 * scripts and FsFaults hooks inject lying or failing answers, throttling, filesystem errors and
 * slow flushes, and DiskJournal watches the order of flushes and renames.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include "base/url.hpp"
#include "download_fixture.hpp"
#include "platform/fs.hpp"
#include "support/fs_faults.hpp"

namespace bm {
namespace {

namespace fs = std::filesystem;
using test::Fault;

// Matches the part size the downloader cuts files into in these tests, as the expected ranges
// show: the first part of a split file is bytes=0-65535.
constexpr std::uint64_t kChunk = 64 * 1024;

struct Site {
    test::HttpServer srv;
    test::TempDir dir;
    Manifest m;
    std::map<std::string, std::string> content;

    Site() { m.release = "r1"; }
    // Registers a file three ways at once: a manifest entry with its size and digest, a server
    // route under /g/ answering per the script, and the bytes expect_complete compares against.
    // bytes is moved only in the last step because the first two still read it.
    void add(const std::string& path, std::string bytes, std::vector<Fault> script = {}) {
        m.files.push_back({path, bytes.size(), sha256_hex(bytes)});
        srv.file("/g/" + path, bytes, std::move(script));
        content[path] = std::move(bytes);
    }
    // Every downloader built here has this one server as its only source.
    std::unique_ptr<Downloader> downloader() { return new_downloader(test::small_plan({srv.url("/g")})); }
    // Loads the verify cache from the folder on each call, so a run sees what the previous run
    // saved, and sets files_parallel to 2. cache_out receives the cache as the sync left it.
    Result<SyncReport> sync(Downloader& d, test::Recorder* rec = nullptr, VerifyCache* cache_out = nullptr) {
        VerifyCache cache = load_verify_cache(dir.path());
        SyncOptions o;
        o.files_parallel = 2;
        auto r = sync_game_files(d, dir.path(), m, o, cache, rec ? rec->fn() : ProgressFn{});
        if (cache_out) *cache_out = cache;
        return r;
    }
    // Every manifest file in place with its bytes, and nothing half-done left.
    void expect_complete() {
        for (const auto& [path, bytes] : content)
            EXPECT_TRUE(test::read_text(dir / path) == bytes) << path;
        for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
            const auto name = e.path().filename().string();
            EXPECT_FALSE(name.ends_with(".part") || name.ends_with(".part.json") || name.ends_with(".tmp")) << name;
        }
    }
    // The list is sorted because parts are fetched concurrently. A request without a Range header
    // shows as "-".
    std::vector<std::string> ranges_of(const std::string& path) {
        std::vector<std::string> out;
        for (const auto& r : srv.requests())
            if (r.path == "/g/" + path) out.push_back(r.header("range").value_or("-"));
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST(Sync, FreshFolderThenNothingToDo) {
    Site s;
    s.add("small.bin", "tiny file");
    s.add("empty.bin", "");
    s.add("MarrowgateGame/Content/Paks/edge.pak", test::pseudo_random_bytes(kChunk, 1));
    s.add("MarrowgateGame/Content/Paks/edge1.pak", test::pseudo_random_bytes(kChunk + 1, 2));
    s.add("big.pak", test::pseudo_random_bytes(5 * kChunk - 100, 3));
    auto d = s.downloader();
    test::Recorder rec;
    auto r = s.sync(*d, &rec);
    ASSERT_TRUE(r) << r.error().display();
    // The report lists paths in byte order, not in manifest order: the capital M of
    // "MarrowgateGame" sorts before "big.pak".
    EXPECT_EQ(r->downloaded,
              (std::vector<std::string>{"MarrowgateGame/Content/Paks/edge.pak", "MarrowgateGame/Content/Paks/edge1.pak",
                                        "big.pak", "empty.bin", "small.bin"}));
    EXPECT_TRUE(r->failed.empty());
    EXPECT_TRUE(r->still_bad.issues.empty());
    s.expect_complete();
    EXPECT_EQ(load_verify_cache(s.dir.path()).release, "r1");
    // Progress adds up to the manifest's total bytes. Each of the five files gets a Done event,
    // including empty.bin, which is never requested.
    EXPECT_EQ(rec.bytes, static_cast<std::int64_t>(manifest_total_bytes(s.m)));
    EXPECT_EQ(rec.count("Done"), 5);
    // A file of exactly one part size is fetched whole; one byte more in two parts.
    EXPECT_EQ(s.ranges_of("MarrowgateGame/Content/Paks/edge.pak"), (std::vector<std::string>{"-"}));
    // 65537 bytes split at 65536 leave a one-byte second part. big.pak's 327580 bytes need five
    // parts.
    EXPECT_EQ(s.ranges_of("MarrowgateGame/Content/Paks/edge1.pak"),
              (std::vector<std::string>{"bytes=0-65535", "bytes=65536-65536"}));
    EXPECT_EQ(s.ranges_of("big.pak").size(), 5u);
    EXPECT_EQ(s.srv.request_count("/g/empty.bin"), 0u);
    // Sizes in this log line are whole megabytes, so the 458662 listed bytes print as total=0MB
    // and the 65536-byte part as chunk=0MB.
    EXPECT_EQ(test::log_count("sync start: release=r1 files=5 total=0MB full_verify=false sources=[" +
                              url_host(s.srv.base()) + "] files_parallel=2 chunks=3 chunk=0MB"),
              1);
    EXPECT_EQ(test::log_count("check: 5 files, 5 need download"), 1);
    EXPECT_EQ(test::log_count("download pool: 4 connections, chunk=0MB, split files > 0MB"), 1);
    EXPECT_EQ(test::log_count("sync done: downloaded=5 failed=0 still_bad=0"), 1);

    // Already complete: nothing fetched, no download phase, CheckDone {0, 0}.
    s.srv.clear_log();
    test::Recorder rec2;
    // Starts at 99 so that a run emitting no CheckDone fails the zero check below instead of
    // passing it.
    std::uint64_t check_done_files = 99;
    auto inner = rec2.fn();
    VerifyCache cache = load_verify_cache(s.dir.path());
    // Uses empty options here, and wraps the callback to capture the CheckDone counts while still
    // feeding the recorder.
    auto r2 = sync_game_files(*d, s.dir.path(), s.m, {}, cache, [&](const DownloadEvent& ev) {
        if (auto* c = std::get_if<dl::CheckDone>(&ev)) check_done_files = c->files + c->bytes;
        inner(ev);
    });
    ASSERT_TRUE(r2);
    EXPECT_TRUE(r2->downloaded.empty());
    EXPECT_EQ(check_done_files, 0u);
    EXPECT_EQ(s.srv.request_count(), 0u);
    EXPECT_EQ(test::log_count("download phase:"), 1);
    EXPECT_EQ(test::log_count("check: 5 files, 0 need download"), 1);
}

// Links planted at the names a synchronisation writes (part files, the
// temporaries of a resume record and of the verify cache) and at a game
// file's own name: nothing outside the folder is written, and every game
// file ends as a plain file of the folder.
TEST(Sync, PlantedLinksAreReplacedNeverWrittenThrough) {
    Site s;
    s.add("small.bin", "small file bytes");
    s.add("big.pak", test::pseudo_random_bytes(3 * kChunk + 5, 31));
    s.add("linked.bin", "linked bytes");
    test::TempDir outside;
    const std::vector<std::string> planted = {"small.bin.part", "big.pak.part", "big.pak.part.json.tmp",
                                              ".quillane/verify-cache.json.tmp"};
    fs::create_directories(s.dir / ".quillane");
    // Links 0 to 3 point at separate outside files, so each planted name can be checked on its own
    // afterwards.
    for (std::size_t i = 0; i < planted.size(); ++i)
        fs::create_symlink(outside.write(std::to_string(i), "not yours"), s.dir / planted[i]);
    // The right bytes, but outside the folder.
    fs::create_symlink(outside.write("linked", "linked bytes"), s.dir / "linked.bin");
    auto d = s.downloader();
    auto r = s.sync(*d);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_TRUE(r->failed.empty());
    EXPECT_TRUE(r->still_bad.issues.empty());
    // linked.bin already holds the right bytes through its link, yet it is downloaded again and
    // ends as a plain file.
    EXPECT_EQ(r->downloaded, (std::vector<std::string>{"big.pak", "linked.bin", "small.bin"}));
    for (std::size_t i = 0; i < planted.size(); ++i)
        EXPECT_EQ(test::read_text(outside / std::to_string(i)), "not yours") << planted[i];
    for (const auto& [path, bytes] : s.content)
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(s.dir / path))) << path;
    s.expect_complete();
}

// A listed file present only under another case is renamed into place,
// not fetched again; a twin beside the listed file is moved aside.
TEST(Sync, CaseTwinRenamedIntoPlaceOrMovedAside) {
    Site s;
    s.m.version = 2;
    const std::string P = "MarrowgateGame/Content/Paks/";
    s.add(P + "pakchunk0-WindowsClient.pak", "pak zero");
    s.add(P + "pakchunk1-WindowsClient.pak", "pak one");
    // Only the upper-case twin of pakchunk0 exists, with the right bytes. pakchunk1 exists under
    // its listed name and also as a stale twin.
    s.dir.write(P + "PAKCHUNK0-WINDOWSCLIENT.PAK", "pak zero");
    s.dir.write(P + "pakchunk1-WindowsClient.pak", "pak one");
    s.dir.write(P + "PAKCHUNK1-windowsclient.pak", "a stale twin");
    auto d = s.downloader();
    auto r = s.sync(*d);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_TRUE(r->downloaded.empty());
    // No request at all is made: the renamed twin's bytes satisfy the manifest.
    EXPECT_EQ(s.srv.request_count(), 0u);
    EXPECT_EQ(test::log_count("case twin renamed into place: " + P + "PAKCHUNK0-WINDOWSCLIENT.PAK -> " + P +
                              "pakchunk0-WindowsClient.pak"),
              1);
    EXPECT_EQ(test::log_count("extra pak moved aside: " + P + "PAKCHUNK1-windowsclient.pak"), 1);
    // A pak moved aside keeps its relative path under .quillane/removed-paks.
    EXPECT_EQ(test::read_text(s.dir / (".quillane/removed-paks/" + P + "PAKCHUNK1-windowsclient.pak")), "a stale twin");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(s.dir / P))
        left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"pakchunk0-WindowsClient.pak", "pakchunk1-WindowsClient.pak"}));
    s.expect_complete();
}

// Describes one run: how many lying answers for a.bin come before a true one, whether the file
// ends failed, and how many of each mismatch log line are expected (for the pool download and for
// re-download attempts 1 and 2).
struct MismatchCase {
    int bad_answers;
    bool fails;
    int pool_lines, attempt1_lines, attempt2_lines;
};

// Names each parameter in gtest output by its count of bad answers.
void PrintTo(const MismatchCase& c, std::ostream* os) { *os << c.bad_answers << " bad answers"; }

class DigestMismatch : public ::testing::TestWithParam<MismatchCase> {};

TEST_P(DigestMismatch, RetriedTwiceThenFails) {
    const auto c = GetParam();
    Site s;
    const std::string good = "the real bytes";
    const std::string lie = "THE REAL BYTES"; // same length, other digest
    // bad_answers lying answers, then one plain answer, taken in request order.
    std::vector<Fault> script(static_cast<std::size_t>(c.bad_answers), Fault{.content = lie});
    script.push_back({});
    s.add("a.bin", good, script);
    s.add("b.bin", "other");
    auto pool_lines = test::log_counter("dl sha256 mismatch a.bin (pool), redownload");
    auto attempt1_lines = test::log_counter("dl sha256 mismatch a.bin (attempt 1), redownload");
    auto attempt2_lines = test::log_counter("dl sha256 mismatch a.bin (attempt 2), redownload");
    auto d = s.downloader();
    test::Recorder rec;
    auto r = s.sync(*d, &rec);
    ASSERT_TRUE(r);
    EXPECT_EQ(d->redownloads.load(), static_cast<std::uint64_t>(c.bad_answers));
    EXPECT_EQ(rec.count("Restart"), c.bad_answers);
    EXPECT_EQ(pool_lines(), c.pool_lines);
    EXPECT_EQ(attempt1_lines(), c.attempt1_lines);
    EXPECT_EQ(attempt2_lines(), c.attempt2_lines);
    if (c.fails) {
        ASSERT_EQ(r->failed.size(), 1u);
        EXPECT_EQ(r->failed[0].second, "sha256 mismatch for a.bin after re-download");
        EXPECT_FALSE(fs::exists(s.dir / "a.bin")); // a lying server never leaves a file in place
        EXPECT_EQ(r->still_bad.issues.size(), 1u);
        // A failed file keeps the release out of the verify cache.
        EXPECT_FALSE(load_verify_cache(s.dir.path()).release);
        EXPECT_EQ(test::log_count("sync failed a.bin: sha256 mismatch for a.bin after re-download"), 1);
    } else {
        EXPECT_TRUE(r->failed.empty());
        s.expect_complete();
        EXPECT_EQ(load_verify_cache(s.dir.path()).release, "r1");
    }
    // The recorder's total leaves out the rejected answers: it is 5 bytes (b.bin's "other") when
    // a.bin fails, and 19 when it succeeds.
    EXPECT_EQ(rec.bytes, static_cast<std::int64_t>(c.fails ? 5 : good.size() + 5));
}

// One lie is caught in the pool and cured by attempt 1. Two lies make attempt 1 mismatch too.
// Three lies exhaust attempts 1 and 2, so the file fails after three re-downloads.
INSTANTIATE_TEST_SUITE_P(Times, DigestMismatch,
                         ::testing::Values(MismatchCase{1, false, 1, 0, 0}, MismatchCase{2, false, 1, 1, 0},
                                           MismatchCase{3, true, 1, 1, 1}));

TEST(Sync, TrustedResumeRecordSkipsStoredParts) {
    // The same stored parts are offered twice: once with a record matching the download's part
    // size, and once with a record that does not match.
    for (bool trusted : {true, false}) {
        Site s;
        const std::string big = test::pseudo_random_bytes(5 * kChunk - 7, 9);
        s.add("big.pak", big);
        // A crash left parts 0, 1 and 3 stored and recorded.
        std::string partial(big.size(), '\0');
        // Parts 2 and 4 stay zero bytes, so the digest can only match after they are fetched.
        for (int i : {0, 1, 3})
            partial.replace(i * kChunk, kChunk, big.substr(i * kChunk, kChunk));
        s.dir.write("big.pak.part", partial);
        std::string sha = s.m.files[0].sha256;
        for (char& ch : sha)
            ch = static_cast<char>(std::toupper(ch)); // case does not matter
        // The recorded digest is in upper case, and the trusted record uses kChunk with five flags
        // for the five parts of 327673 bytes.
        PartState st{big.size(), sha, trusted ? kChunk : kChunk * 2, {true, true, false, true, false}};
        // The untrusted record claims a 131072-byte part size and holds three flags. It is not
        // used, and all five parts are fetched.
        if (!trusted) st.done = {true, true, false};
        ASSERT_TRUE(save_part_state(st, s.dir / "big.pak.part.json"));
        auto d = s.downloader();
        test::Recorder rec;
        auto r = s.sync(*d, &rec);
        ASSERT_TRUE(r);
        s.expect_complete();
        if (trusted) {
            // Only the unflagged parts 2 and 4 are requested; the last one ends at byte 327672,
            // the file's final byte.
            EXPECT_EQ(s.ranges_of("big.pak"), (std::vector<std::string>{"bytes=131072-196607", "bytes=262144-327672"}));
            EXPECT_EQ(rec.order[0], "Checked");
        } else {
            EXPECT_EQ(s.ranges_of("big.pak").size(), 5u);
        }
    }
}

// A split file's digest is the digest of the bytes in its part file,
// whoever wrote them.
struct SplitDigestCase {
    const char* name;
    bool lie_once = false;            // the first answer comes from other bytes of the same length
    bool stored_part_damaged = false; // a previous run's trusted part holds wrong bytes
    bool read_error_once = false;     // reading the part file to hash it fails once
    // The re-downloads the case must cause, which is also the number of pool mismatch log lines
    // expected.
    std::uint64_t redownloads = 0;
};

void PrintTo(const SplitDigestCase& c, std::ostream* os) { *os << c.name; }

class SplitFileDigest : public ::testing::TestWithParam<SplitDigestCase> {};

TEST_P(SplitFileDigest, CoversTheBytesOnDisk) {
    const auto c = GetParam();
    Site s;
    const std::string big = test::pseudo_random_bytes(6 * kChunk - 5, 21);
    std::vector<Fault> script;
    // The lying first answer has the same length as the real file, so only the digest tells the
    // two apart.
    if (c.lie_once) script = {Fault{.content = test::pseudo_random_bytes(big.size(), 22)}, Fault{}};
    s.add("big.pak", big, script);
    // Part 0 is flagged done under the right size and digest but holds 'x' bytes. Only hashing the
    // part file can reveal it.
    if (c.stored_part_damaged) {
        std::string partial(big.size(), '\0');
        partial.replace(0, kChunk, std::string(kChunk, 'x'));
        s.dir.write("big.pak.part", partial);
        ASSERT_TRUE(save_part_state(
            PartState{big.size(), s.m.files[0].sha256, kChunk, {true, false, false, false, false, false}},
            s.dir / "big.pak.part.json"));
    }
    // fetch_sub returns the value before the decrement. Only the first read of big.pak.part sees a
    // positive count and fails with EIO; later reads find the count at or below zero.
    std::atomic<int> read_faults{c.read_error_once ? 1 : 0};
    bm::test::FsFaults faults([&](platform::FsOp op, const fs::path& p) {
        if (op == platform::FsOp::Read && p.filename() == "big.pak.part" && read_faults.fetch_sub(1) > 0) return EIO;
        return 0;
    });
    auto mismatch_lines = test::log_counter("dl sha256 mismatch big.pak (pool), redownload");
    auto d = s.downloader();
    test::Recorder first, last;
    auto r = s.sync(*d, &first);
    // Cleared at once, so the second sync and the checks below run without the hook.
    faults.clear();
    ASSERT_TRUE(r) << r.error().display();
    if (c.read_error_once) {
        // The read error is the file's outcome; its stored parts stay, and
        // the next sync only hashes and renames them.
        ASSERT_EQ(r->failed.size(), 1u);
        EXPECT_EQ(r->failed[0].first, "big.pak");
        EXPECT_NE(r->failed[0].second.find(std::strerror(EIO)), std::string::npos) << r->failed[0].second;
        EXPECT_TRUE(fs::exists(s.dir / "big.pak.part"));
        EXPECT_TRUE(fs::exists(s.dir / "big.pak.part.json"));
        s.srv.clear_log();
        r = s.sync(*d, &last);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(s.srv.request_count("/g/big.pak"), 0u);
    }
    // The checks below concern the run that finished the file. That is the second run when the
    // first ended on the read error.
    const test::Recorder& rec = c.read_error_once ? last : first;
    EXPECT_TRUE(r->failed.empty());
    s.expect_complete();
    EXPECT_EQ(d->redownloads.load(), c.redownloads);
    EXPECT_EQ(mismatch_lines(), static_cast<int>(c.redownloads));
    // In every case, the finishing run's progress comes to exactly the file's size, with no bytes
    // from a rejected answer left in the total.
    EXPECT_EQ(rec.bytes, static_cast<std::int64_t>(big.size()));
    if (c.stored_part_damaged) {
        // Read back, not taken on trust: the damaged part is fetched again, once.
        const auto ranges = s.ranges_of("big.pak");
        // The first run took part 0's flag and skipped it; only the re-download after the digest
        // mismatch requests it.
        EXPECT_EQ(std::count(ranges.begin(), ranges.end(), "bytes=0-65535"), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Download, SplitFileDigest,
                         ::testing::Values(SplitDigestCase{"clean"}, SplitDigestCase{"lie_once", true, false, false, 1},
                                           SplitDigestCase{"stored_part_damaged", false, true, false, 1},
                                           SplitDigestCase{"read_error_once", false, false, true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Sync, FailedPartsFailTheFileOnce) {
    Site s;
    // big.pak's parts meet a 500 answer from the only source. The test expects a single failure
    // entry and a single log line, although the file has three parts.
    s.add("big.pak", test::pseudo_random_bytes(3 * kChunk, 4), {Fault{.status = 500}});
    s.add("ok.bin", "fine");
    auto d = s.downloader();
    auto r = s.sync(*d);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->failed.size(), 1u);
    EXPECT_EQ(r->failed[0].first, "big.pak");
    EXPECT_EQ(test::log_count("dl failed big.pak: all download sources failed for big.pak"), 1);
    EXPECT_EQ(r->downloaded, (std::vector<std::string>{"ok.bin"}));
    // A failed file keeps the release out of the verify cache and leaves nothing at its name.
    EXPECT_FALSE(load_verify_cache(s.dir.path()).release);
    EXPECT_FALSE(fs::exists(s.dir / "big.pak"));
}

TEST(Sync, FullDiskEndsTheDownloadAtOnceWithoutRetries) {
    Site s;
    // A tmpfs of 256 KiB, far below the 624288 bytes listed, so writing runs out of space partway
    // through.
    test::SmallFilesystem disk(s.dir.path(), 256 * 1024);
    // Without a mounted tmpfs there is nothing to fill, so the test is skipped with the errno
    // shown.
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(disk.error());
    s.add("a.bin", test::pseudo_random_bytes(40'000, 1));
    s.add("big.pak", test::pseudo_random_bytes(8 * kChunk, 2));
    s.add("c.bin", test::pseudo_random_bytes(60'000, 3));
    auto d = s.downloader();
    const auto retries = test::log_counter("dl retry");
    const auto ended = test::log_counter("sync error: io: No space left on device");
    test::Recorder rec;
    auto r = s.sync(*d, &rec);
    // The whole sync fails with disk_full set, instead of failing files one by one.
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().disk_full) << r.error().display();
    EXPECT_EQ(retries(), 0);
    EXPECT_EQ(ended(), 1);
    // No byte range was asked for twice, and the jobs after the first full
    // write were never started: 2 whole files and 8 parts were listed.
    std::map<std::string, int> asked;
    for (const auto& q : s.srv.requests())
        EXPECT_EQ(++asked[q.path + " " + q.header("range").value_or("-")], 1) << q.path;
    EXPECT_LT(asked.size(), 10u);
    EXPECT_FALSE(load_verify_cache(s.dir.path()).release);
}

TEST(Sync, PauseDuringCheckAndDownloadThenResume) {
    // The cancel comes at the first Checked event (during the check) or at the first Bytes event
    // (during the download). The same downloader then resumes.
    for (const char* when : {"check", "download"}) {
        // Log counts carry over between the loop's passes, so each pass compares against the
        // counts taken just before it.
        const int paused_before = test::log_count("sync paused / stopped by user");
        const int pool_before = test::log_count("download pool:");
        Site s;
        s.add("a.bin", test::pseudo_random_bytes(1000, 1));
        // Throttled to 2,000,000 bytes per second, so the 524288-byte download is still running
        // when the cancel lands.
        s.add("big.pak", test::pseudo_random_bytes(8 * kChunk, 2), {Fault{.throttle_bps = 2'000'000}});
        s.dir.write("a.bin", s.content["a.bin"]); // present: the check hashes it
        auto d = s.downloader();
        test::Recorder rec;
        auto inner = rec.fn();
        const bool in_check = std::string(when) == "check";
        VerifyCache cache;
        auto r = sync_game_files(*d, s.dir.path(), s.m, {}, cache, [&](const DownloadEvent& ev) {
            inner(ev);
            // Setting the downloader's shared cancel flag from inside the progress callback is
            // what stops the run.
            if (in_check ? std::holds_alternative<dl::Checked>(ev) : std::holds_alternative<dl::Bytes>(ev))
                d->cancel->store(true);
        });
        ASSERT_FALSE(r) << when;
        EXPECT_TRUE(r.error().is(CoreError::Kind::Cancelled));
        EXPECT_EQ(test::log_count("sync paused / stopped by user"), paused_before + 1);
        // The pool line appears only when the cancel came during the download. A cancel during the
        // check ends the sync before the pool starts.
        EXPECT_EQ(test::log_count("download pool:"), pool_before + (in_check ? 0 : 1));
        EXPECT_EQ(rec.bytes, 0);
        EXPECT_FALSE(load_verify_cache(s.dir.path()).release);
        // The next run completes.
        d->cancel->store(false);
        auto again = s.sync(*d);
        ASSERT_TRUE(again);
        s.expect_complete();
        EXPECT_EQ(load_verify_cache(s.dir.path()).release, "r1");
    }
}

TEST(Sync, RemoveListExtrasAndHostilePaths) {
    Site s;
    s.m.version = 2;
    const std::string P = "MarrowgateGame/Content/Paks/";
    s.add(P + "base.pak", "base");
    s.dir.write(P + "old.pak", "old");
    s.dir.write(P + "mod.pak", "mod");
    s.dir.write("MarrowgateGame/Binaries/Win64/dinput8.dll", "dll");
    // old.pak is on the remove list and is deleted outright. mod.pak is neither listed nor to be
    // removed, so it is moved aside as an extra.
    s.m.remove = {P + "old.pak"};
    auto d = s.downloader();
    auto r = s.sync(*d);
    ASSERT_TRUE(r);
    EXPECT_FALSE(fs::exists(s.dir / (P + "old.pak")));
    EXPECT_TRUE(fs::exists(s.dir / (".quillane/removed-paks/" + P + "mod.pak")));
    // The dll under Binaries/Win64 is not in the manifest either, and is reported in moved_dlls.
    EXPECT_EQ(r->moved_dlls, (std::vector<std::string>{"MarrowgateGame/Binaries/Win64/dinput8.dll"}));
    EXPECT_EQ(test::log_count("extra pak moved aside: " + P + "mod.pak"), 1);
    EXPECT_EQ(test::log_count("extra dll moved aside: MarrowgateGame/Binaries/Win64/dinput8.dll"), 1);

    // A manifest that skipped the check still never reaches outside the folder.
    test::TempDir outside;
    Site h;
    // The path climbs out of the folder with "../" into the outside directory's name, and the
    // remove entry climbs out the same way.
    h.m.files.push_back({"../" + outside.path().filename().string() + "/evil.dll", 4, sha256_hex("evil")});
    h.m.remove = {"../x.pak"};
    auto hd = h.downloader();
    auto hr = h.sync(*hd);
    ASSERT_FALSE(hr);
    // sync_game_files rejects the manifest as a whole before fetching anything.
    EXPECT_TRUE(hr.error().is(CoreError::Kind::UnsafePath));
    test::Recorder rec;
    VerifyCache cache;
    // Called directly, the pool checks each path itself and fails just that file, with the "unsafe
    // path in manifest: " prefix. rfind at position 0 tests for that prefix.
    auto pool = run_download_pool(*hd, h.dir.path(), h.m.files, cache, rec.fn());
    ASSERT_EQ(pool.failed.size(), 1u);
    EXPECT_EQ(pool.failed[0].second.rfind("unsafe path in manifest: ", 0), 0u);
    // Neither the pool nor download_file left anything in the outside directory.
    EXPECT_TRUE(fs::is_empty(outside.path()));
    EXPECT_FALSE(download_file(*hd, h.dir.path(), h.m.files[0], {}));
}

// A file of the player's where the launcher keeps moved paks: the pak stays
// in place, named with its error, and the synchronisation still ends well.
TEST(Sync, AnExtraThatCannotMoveLeavesTheSyncSuccessful) {
    Site s;
    s.m.version = 2;
    const std::string P = "MarrowgateGame/Content/Paks/";
    s.add(P + "base.pak", "base");
    s.add("small.bin", "small");
    s.dir.write(P + "mod.pak", "mod");
    s.dir.write("MarrowgateGame/Binaries/Win64/dinput8.dll", "dll");
    // A plain file sits where the removed-paks directory would go, so nothing can be moved into
    // it.
    s.dir.write(".quillane/removed-paks", "player's");
    auto d = s.downloader();
    auto r = s.sync(*d);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->downloaded, (std::vector<std::string>{P + "base.pak", "small.bin"}));
    ASSERT_EQ(r->not_moved.size(), 1u);
    EXPECT_EQ(r->not_moved[0].first, P + "mod.pak");
    EXPECT_FALSE(r->not_moved[0].second.empty());
    // The dll is still moved aside, so its move does not depend on the blocked removed-paks path.
    EXPECT_EQ(r->moved_dlls, (std::vector<std::string>{"MarrowgateGame/Binaries/Win64/dinput8.dll"}));
    EXPECT_EQ(test::log_count("extra pak could not be moved: " + P + "mod.pak: "), 1);
    EXPECT_EQ(test::read_text(s.dir / (P + "mod.pak")), "mod");
    // Both the unmoved pak and the blocking file keep their bytes.
    EXPECT_EQ(test::read_text(s.dir / ".quillane/removed-paks"), "player's");
    // The listed files are all in order: the release is recorded.
    EXPECT_EQ(load_verify_cache(s.dir.path()).release, "r1");
    s.expect_complete();
}

// A read-only Paks folder: neither listed removal (one of them kept, so no
// extra) nor the extra pak can go. Each is named once with its error, and
// the synchronisation still ends well.
TEST(Sync, AReadOnlyPaksFolderNamesEachFileLeftOnce) {
    Site s;
    s.m.version = 2;
    const std::string P = "MarrowgateGame/Content/Paks/";
    s.add("small.bin", "small");
    for (const char* name : {"old.pak", "kept.pak", "mod.pak"})
        s.dir.write(P + name, name);
    s.m.remove = {P + "old.pak", P + "kept.pak"};
    s.m.keep_paks = {P + "kept.pak"};
    // The folder's entries can be neither deleted nor renamed away (a rename
    // is asked of by its target, a pak moved aside keeps its name).
    bm::test::FsFaults faults([paks = s.dir / "MarrowgateGame/Content/Paks"](platform::FsOp op, const fs::path& p) {
        // Remove is refused for any entry directly in Paks, and Rename for any .pak target. The
        // second rule covers moving aside, since a moved pak keeps its name.
        const bool refused = (op == platform::FsOp::Remove && p.parent_path() == paks) ||
                             (op == platform::FsOp::Rename && p.extension() == ".pak");
        return refused ? EACCES : 0;
    });
    auto d = s.downloader();
    auto r = s.sync(*d);
    faults.clear();
    ASSERT_TRUE(r) << r.error().display();
    std::vector<std::string> left;
    for (const auto& [path, error] : r->not_moved) {
        left.push_back(path);
        EXPECT_NE(error.find(std::strerror(EACCES)), std::string::npos) << path << ": " << error;
    }
    // Three entries, each once and in byte order of the path, whether the deletion or the move was
    // refused.
    EXPECT_EQ(left, (std::vector<std::string>{P + "kept.pak", P + "mod.pak", P + "old.pak"}));
    EXPECT_EQ(test::log_count("listed file could not be deleted: " + P + "old.pak: "), 1);
    EXPECT_EQ(test::log_count("listed file could not be deleted: " + P + "kept.pak: "), 1);
    for (const char* name : {"old.pak", "kept.pak", "mod.pak"})
        EXPECT_EQ(test::read_text(s.dir / (P + name)), name);
    // Refused removals and moves do not keep the release out of the verify cache, unlike a failed
    // download.
    EXPECT_EQ(load_verify_cache(s.dir.path()).release, "r1");
}

TEST(Sync, AbsurdSizesAndEmptyFileDigest) {
    Site s;
    s.add("ok.bin", "fine");
    // A size of UINT64_MAX is rejected as out of range before any request is made.
    s.m.files.push_back({"huge.bin", UINT64_MAX, std::string(64, 'a')});
    // A zero-size entry with a made-up digest fails with the same message as a file whose
    // re-download still mismatched.
    s.m.files.push_back({"empty-but-wrong.bin", 0, std::string(64, 'b')});
    auto d = s.downloader();
    auto r = s.sync(*d);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->downloaded, (std::vector<std::string>{"ok.bin"}));
    ASSERT_EQ(r->failed.size(), 2u);
    // Copied into a map so each failure can be looked up by file name, without relying on the
    // order of failures.
    std::map<std::string, std::string> failed(r->failed.begin(), r->failed.end());
    EXPECT_NE(failed["huge.bin"].find("out of range"), std::string::npos) << failed["huge.bin"];
    EXPECT_EQ(failed["empty-but-wrong.bin"], "sha256 mismatch for empty-but-wrong.bin after re-download");
    EXPECT_EQ(s.srv.request_count("/g/huge.bin"), 0u);
}

// The jobs are taken file by file in the list's order, a split file's
// parts together and in order.
TEST(Sync, JobsFollowTheListFileByFile) {
    Site s;
    s.add("tiny.bin", "a few bytes");
    s.add("big.pak", test::pseudo_random_bytes(3 * kChunk - 5, 21));
    s.add("small.bin", test::pseudo_random_bytes(kChunk / 2, 22));
    auto d = s.downloader();
    // One connection, so jobs run one at a time and the server's request log shows their order
    // directly.
    d->plan.connections = 1;
    VerifyCache cache;
    const auto out = run_download_pool(*d, s.dir.path(), s.m.files, cache, {});
    EXPECT_TRUE(out.failed.empty());
    std::vector<std::string> asked;
    for (const auto& r : s.srv.requests())
        asked.push_back(r.path.substr(3) + (r.header("range") ? " " + *r.header("range") : ""));
    // big.pak's 196603 bytes give parts ending at 65535, 131071 and 196602.
    EXPECT_EQ(asked, (std::vector<std::string>{"tiny.bin", "big.pak bytes=0-65535", "big.pak bytes=65536-131071",
                                               "big.pak bytes=131072-196602", "small.bin"}));
    s.expect_complete();
}

struct ThreadFaultCase {
    const char* name;
    std::uint64_t first_failing; // starts from this thread index on fail
};

void PrintTo(const ThreadFaultCase& c, std::ostream* os) { *os << c.name; }

class ThreadStartFailure : public ::testing::TestWithParam<ThreadFaultCase> {};

// A system out of threads makes the download slower, never wrong or stuck:
// the threads that did start (or the calling thread) take every job.
TEST_P(ThreadStartFailure, WorkIsDoneByTheThreadsThatStarted) {
    const auto c = GetParam();
    std::atomic<int> refused{0};
    Site s;
    s.add("small.bin", "a few bytes");
    s.add("big.pak", test::pseudo_random_bytes(5 * kChunk - 7, 11));
    s.add("two.pak", test::pseudo_random_bytes(kChunk + 3, 12));
    auto d = s.downloader();
    // The hook gets each worker's index before that worker starts, and returning true refuses the
    // start. With 0 no worker starts; with 1 or 2, that many do.
    d->plan.refuse_thread_start = [&](std::size_t index) {
        if (index < c.first_failing) return false;
        ++refused;
        return true;
    };
    auto r = s.sync(*d);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_TRUE(r->failed.empty());
    EXPECT_TRUE(r->still_bad.issues.empty());
    s.expect_complete();
    EXPECT_GT(refused.load(), 0);
    // The log reports how many workers started, which equals first_failing here.
    EXPECT_GE(test::log_count("dl workers: " + std::to_string(c.first_failing) + " of "), 1);

    // The part workers of a single-file download degrade the same way.
    fs::remove(s.dir / "big.pak");
    const FileEntry& big = s.m.files[1];
    ASSERT_TRUE(download_file(*d, s.dir.path(), big, {}));
    EXPECT_TRUE(test::read_text(s.dir / "big.pak") == s.content["big.pak"]);
}

INSTANTIATE_TEST_SUITE_P(Download, ThreadStartFailure,
                         ::testing::Values(ThreadFaultCase{"no thread starts", 0}, ThreadFaultCase{"one thread", 1},
                                           ThreadFaultCase{"two threads", 2}),
                         [](const auto& info) {
                             // gtest parameter names may hold only letters, digits and
                             // underscores, so spaces become underscores.
                             std::string n = info.param.name;
                             std::replace(n.begin(), n.end(), ' ', '_');
                             return n;
                         });

// What the fs fault hook saw, in order: whether a downloaded file renamed
// into place was still unflushed (neither by itself nor by a filesystem
// barrier) when the verify cache was saved, and whether each resume record
// only claimed parts that the part file held when its last fdatasync started.
struct DiskJournal {
    // see can be called from several threads at once, so every field is read and written under mu.
    std::mutex mu;
    fs::path game;
    const std::map<std::string, std::string>* content = nullptr;
    int fail_barrier = 0;                   // errno for the barrier, or 0
    std::chrono::milliseconds slow_sync{0}; // a slow disk: each part file sync takes this long
    std::set<fs::path> unflushed;           // renamed into place, not flushed since
    int barriers = 0, cache_saves = 0, early_cache_saves = 0, claims = 0;
    std::map<fs::path, std::string> synced; // part file -> its bytes when its sync began
    std::vector<std::string> unsynced_claims;

    // Reads a file's whole contents as raw bytes; a missing file yields an empty string.
    static std::string slurp(const fs::path& p) {
        std::ifstream f(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    }

    int see(platform::FsOp op, const fs::path& p) {
        std::unique_lock lock(mu);
        const std::string name = p.filename().string();
        if (op == platform::FsOp::Sync && !name.ends_with(".part") && !name.ends_with(".tmp")) {
            // The whole filesystem, or one game file.
            if (fail_barrier) return fail_barrier;
            ++barriers;
            // A sync of the game folder stands for the whole filesystem and clears every pending
            // file; a sync of any other name clears only that file.
            if (p == game)
                unflushed.clear();
            else
                unflushed.erase(p);
        } else if (op == platform::FsOp::Sync && name.ends_with(".part")) {
            // Snapshots the part file as its sync begins, so claims are judged against bytes that
            // the sync covers. The sleep comes after unlocking, so a slow sync does not hold up
            // other hook calls.
            synced[p] = slurp(p);
            lock.unlock();
            std::this_thread::sleep_for(slow_sync);
        } else if (op == platform::FsOp::Rename && name == "verify-cache.json") {
            ++cache_saves;
            // A save made while any renamed file is still unflushed counts as early; the tests
            // require none.
            if (!unflushed.empty()) ++early_cache_saves;
        } else if (op == platform::FsOp::Rename && name.ends_with(".part.json")) {
            // The record being installed is read from its temporary sibling, the source of this
            // rename. An unreadable record is ignored.
            auto st = parse_part_state(slurp(platform::tmp_sibling(p)));
            if (!st) return 0;
            fs::path part = p;
            part.replace_extension(); // a.pak.part.json -> a.pak.part
            // Dropping ".part" as well gives the game path, the key into the expected content:
            // dir/b.bin.part.json becomes dir/b.bin.
            const std::string rel = fs::relative(part, game).replace_extension().generic_string();
            const std::string& want = content->at(rel);
            // A part file that was never synced has an empty snapshot, so it fails the size test
            // below.
            const std::string& have = synced[part];
            for (std::size_t i = 0; i < st->done.size(); ++i) {
                if (!st->done[i]) continue;
                ++claims;
                const std::size_t at = i * st->chunk_size;
                // A claim is unsynced when the snapshot is shorter than the file, or when its
                // bytes at the part's offset differ. For example, part 3 of a 65536-byte part size
                // is compared from byte 196608.
                if (have.size() < want.size() || have.compare(at, st->chunk_size, want, at, st->chunk_size) != 0)
                    unsynced_claims.push_back(fmt::format("{} part {}", rel, i));
            }
        } else if (op == platform::FsOp::Rename && p.parent_path() != game / ".quillane") {
            // Any other rename outside .quillane puts a game file in place, and that file stays
            // unflushed until a barrier covers it.
            unflushed.insert(p);
        }
        return 0;
    }
};

TEST(SyncDurability, CacheWrittenOnlyBehindABarrier) {
    // One pass with working barriers, and one where every barrier fails with EIO.
    for (const int fail_barrier : {0, EIO}) {
        Site s;
        s.add("a.bin", "first");
        s.add("dir/b.bin", test::pseudo_random_bytes(kChunk - 3, 5));
        s.add("big.pak", test::pseudo_random_bytes(4 * kChunk + 9, 6));
        DiskJournal j;
        j.game = s.dir.path();
        j.content = &s.content;
        j.fail_barrier = fail_barrier;
        bm::test::FsFaults faults([&](platform::FsOp op, const fs::path& p) { return j.see(op, p); });
        auto d = s.downloader();
        auto r = s.sync(*d);
        faults.clear();
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(r->downloaded.size(), 3u);
        s.expect_complete();
        EXPECT_EQ(j.early_cache_saves, 0) << fail_barrier;
        if (fail_barrier == 0) {
            EXPECT_GT(j.barriers, 0);
            EXPECT_GT(j.cache_saves, 0);
            // All three downloaded files are vouched for in the saved cache.
            EXPECT_EQ(load_verify_cache(s.dir.path()).files.size(), 3u);
        } else {
            // Nothing flushed, nothing vouched for: the next check hashes the
            // files again.
            EXPECT_TRUE(load_verify_cache(s.dir.path()).files.empty());
        }
    }
}

TEST(SyncDurability, ResumeRecordClaimsOnlySyncedParts) {
    for (const bool pause : {false, true}) {
        Site s;
        // 40 parts plus 11 bytes, which makes 41 parts.
        const std::string big = test::pseudo_random_bytes(40 * kChunk + 11, 7);
        // Throttling at 4,000,000 bytes per second spreads the parts over time, across many record
        // saves.
        s.add("big.pak", big, {Fault{.throttle_bps = 4'000'000}});
        DiskJournal j;
        j.game = s.dir.path();
        j.content = &s.content;
        // Parts pile up while one sync is under way: they must wait for the next.
        j.slow_sync = std::chrono::milliseconds(100);
        bm::test::FsFaults faults([&](platform::FsOp op, const fs::path& p) { return j.see(op, p); });
        auto d = s.downloader();
        test::Recorder rec;
        auto progress = rec.fn();
        VerifyCache cache;
        auto r = sync_game_files(*d, s.dir.path(), s.m, {}, cache, [&](const DownloadEvent& ev) {
            progress(ev);
            // Pausing once more than half the bytes have arrived leaves a record from an
            // unfinished run.
            if (pause && rec.bytes_now() > static_cast<std::int64_t>(big.size() / 2)) d->cancel->store(true);
        });
        faults.clear();
        EXPECT_GT(j.claims, 0) << pause;
        // No record at any point claimed a part that its snapshot did not already hold.
        EXPECT_EQ(j.unsynced_claims, std::vector<std::string>{}) << pause;
        if (!pause) {
            ASSERT_TRUE(r);
            s.expect_complete();
            continue;
        }
        ASSERT_FALSE(r);
        // What was fetched before the pause is in the record for the next run.
        auto st = parse_part_state(test::read_text(s.dir / "big.pak.part.json"));
        ASSERT_TRUE(st);
        const auto stored = std::count(st->done.begin(), st->done.end(), true);
        // Allows four parts of slack: parts fetched but not yet behind a sync when the pause came
        // need not be in the record.
        EXPECT_GE(static_cast<std::size_t>(stored) * kChunk + 4 * kChunk, big.size() / 2);
    }
}

struct RecordCase {
    const char* name;
    std::optional<std::uint64_t> failing_part; // answers 500 to every try
    bool rename_fails;                         // the finished file cannot take its name
    std::vector<bool> record;                  // the resume record afterwards
    std::vector<std::string> next_ranges;      // what the next run asks for
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class ResumeRecord : public ::testing::TestWithParam<RecordCase> {};

// Four parts on four connections while each flush of the part file takes
// long, so parts arrive while another one's record save is under way: every
// part fetched before the file failed is in the record, and the next run
// fetches only what is missing.
TEST_P(ResumeRecord, HoldsEveryPartFetchedBeforeTheFileFailed) {
    const auto c = GetParam();
    Site s;
    // The server's threads may outlive this scope's locals by a request.
    const auto big = std::make_shared<const std::string>(test::pseudo_random_bytes(4 * kChunk, 51));
    s.m.files.push_back({"big.pak", big->size(), sha256_hex(*big)});
    s.content["big.pak"] = *big;
    const auto refuse = std::make_shared<std::atomic<bool>>(true);
    // The byte offset where the failing part's range starts; part 2 starts at 131072.
    const auto failing_at = c.failing_part ? std::optional<std::uint64_t>(*c.failing_part * kChunk) : std::nullopt;
    s.srv.route("GET", "/g/big.pak", [big, refuse, failing_at](const httplib::Request& req, httplib::Response& res) {
        // Only single-range requests are served; anything else gets 416.
        if (req.ranges.size() != 1) {
            res.status = 416;
            return;
        }
        const auto [first, last] = req.ranges[0];
        const_cast<httplib::Request&>(req).ranges.clear(); // answered here, not cut again
        // While refuse is set, the failing part's range always answers 500, so every retry of it
        // fails too.
        if (*refuse && failing_at == static_cast<std::uint64_t>(first)) {
            res.status = 500;
            res.set_content("broken", "text/plain");
            return;
        }
        res.status = 206;
        // A 206 answer with a Content-Range of the part's bounds and the file's total size,
        // carrying exactly those bytes.
        res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", first, last, big->size()));
        res.set_content(big->substr(static_cast<std::size_t>(first), static_cast<std::size_t>(last - first + 1)),
                        "application/octet-stream");
    });
    const fs::path target = s.dir / "big.pak";
    bm::test::FsFaults faults([&](platform::FsOp op, const fs::path& p) {
        // Each flush of the part file takes 150 ms, so parts finish while another part's record
        // save is under way.
        if (op == platform::FsOp::Sync && p.filename() == "big.pak.part")
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        // The finished file's rename to its own name fails, so every part is fetched but the file
        // never takes its place.
        if (op == platform::FsOp::Rename && p == target && c.rename_fails) return EIO;
        return 0;
    });
    auto d = s.downloader();
    d->plan.connections = 4;
    VerifyCache cache;
    const auto out = run_download_pool(*d, s.dir.path(), s.m.files, cache, {});
    faults.clear();
    // Either way the file fails once. The record then holds parts 0, 1 and 3 when part 2 failed,
    // or all four when only the rename failed.
    ASSERT_EQ(out.failed.size(), 1u);
    EXPECT_EQ(out.failed[0].first, "big.pak");
    const auto st = parse_part_state(test::read_text(s.dir / "big.pak.part.json"));
    ASSERT_TRUE(st);
    EXPECT_EQ(st->done, c.record);

    *refuse = false;
    // With the refusal lifted and the hook cleared, the second run reuses the cache and asks only
    // for parts the record lacks: bytes=131072-196607, or nothing at all when every part was
    // recorded.
    s.srv.clear_log();
    const auto again = run_download_pool(*d, s.dir.path(), s.m.files, cache, {});
    EXPECT_EQ(again.downloaded, std::vector<std::string>{"big.pak"});
    EXPECT_EQ(s.ranges_of("big.pak"), c.next_ranges);
    s.expect_complete();
}

INSTANTIATE_TEST_SUITE_P(
    Pool, ResumeRecord,
    ::testing::Values(RecordCase{"a part fails", 2, false, {true, true, false, true}, {"bytes=131072-196607"}},
                      RecordCase{"the finish fails", std::nullopt, true, {true, true, true, true}, {}}),
    [](const auto& info) {
        std::string n = info.param.name;
        std::replace(n.begin(), n.end(), ' ', '_');
        return n;
    });

TEST(PartFiles, NamesAndRecordWrite) {
    // The part file and the resume record sit beside the target, named by appending .part and
    // .part.json.
    auto [part, record] = part_file_paths("/g/a.pak");
    EXPECT_EQ(part, "/g/a.pak.part");
    EXPECT_EQ(record, "/g/a.pak.part.json");
    test::TempDir d;
    PartState st{10, "ab", 4, {true, false, false}};
    ASSERT_TRUE(save_part_state(st, d / "a.pak.part.json"));
    // The record is written as compact JSON, with size, sha256, chunk_size and done in that order.
    EXPECT_EQ(test::read_text(d / "a.pak.part.json"),
              R"({"size":10,"sha256":"ab","chunk_size":4,"done":[true,false,false]})");
    // Every rename now fails with EXDEV, and save_part_state reports failure, since it installs
    // its record by a rename.
    bm::test::FsFaults faults(
        [](platform::FsOp op, const fs::path&) { return op == platform::FsOp::Rename ? EXDEV : 0; });
    EXPECT_FALSE(save_part_state(st, d / "a.pak.part.json"));
}

} // namespace
} // namespace bm

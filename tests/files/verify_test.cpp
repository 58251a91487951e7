#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

#include "files/verify.hpp"
#include "platform/fs.hpp"
#include "support/fs_faults.hpp"
#include "support/temp_dir.hpp"

namespace bm {
namespace {

namespace fs = std::filesystem;

const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct Game {
    test::TempDir dir;
    Manifest m;

    void add(const std::string& path, const std::string& content, bool on_disk = true) {
        m.files.push_back({path, content.size(), sha256_hex(content)});
        if (on_disk) dir.write(path, content);
    }
    Result<CheckOutcome> check(VerifyCache& cache, bool full = false, std::atomic<bool>* cancel = nullptr,
                               const CheckProgressFn& progress = {}) {
        std::atomic<bool> never{false};
        return check_files(dir.path(), m, cache, full, kVerifyWorkers, progress, cancel ? *cancel : never);
    }
};

void touch_later(const fs::path& p) { fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(5)); }

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(sha256_hex(""), kEmptySha);
    test::TempDir d;
    // Larger than one read buffer, so the digest spans several reads.
    std::string big(kHashBufferBytes * 2 + 17, 'x');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7);
    EXPECT_EQ(*sha256_file(d.write("big", big)), sha256_hex(big));
    EXPECT_EQ(*sha256_file(d.write("empty", "")), kEmptySha);
    auto missing = sha256_file(d / "nope");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(CoreError::Kind::Io));
    std::atomic<bool> cancel{true};
    auto c = sha256_file_cancellable(d / "big", cancel);
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().is(CoreError::Kind::Cancelled));
}

TEST(CheckFiles, IssuesAndCache) {
    Game g;
    g.add("MarrowgateGame/Content/Paks/good.pak", "good content");
    g.add("MarrowgateGame/Content/Paks/bad.pak", "expected");
    g.dir.write("MarrowgateGame/Content/Paks/bad.pak", "EXPECTED"); // same size, other bytes
    g.add("short.bin", "0123456789");
    g.dir.write("short.bin", "0123456");
    g.add("missing.bin", "x", false);
    g.add("dir.bin", "x", false);
    fs::create_directories(g.dir / "dir.bin");

    VerifyCache cache;
    cache.files["gone/from/manifest"] = {1, 1, "aa"};
    std::mutex mu;
    std::vector<std::array<std::uint64_t, 4>> calls;
    auto out = g.check(cache, false, nullptr, [&](auto a, auto b, auto c, auto d) {
        std::lock_guard lock(mu);
        calls.push_back({a, b, c, d});
    });
    ASSERT_TRUE(out) << out.error().display();
    using K = FileIssue::Kind;
    const std::vector<std::pair<std::string, FileIssue>> want = {
        {"MarrowgateGame/Content/Paks/bad.pak", {K::HashMismatch}},
        {"dir.bin", {K::Missing}},
        {"missing.bin", {K::Missing}},
        {"short.bin", {K::SizeMismatch, 10, 7}},
    };
    EXPECT_EQ(out->issues, want);
    EXPECT_EQ(out->issues[3].second.text(), "SizeMismatch { expected: 10, actual: 7 }");
    EXPECT_EQ(out->total_files, 5u);
    EXPECT_EQ(out->hashed_bytes, 12u + 8u);
    // Every file reported once, and the last counts reach the totals.
    ASSERT_EQ(calls.size(), 5u);
    std::uint64_t max_files = 0, max_bytes = 0;
    for (auto& c : calls) {
        EXPECT_EQ(c[1], 5u);
        max_files = std::max(max_files, c[0]);
        max_bytes = std::max(max_bytes, c[3]);
    }
    EXPECT_EQ(max_files, 5u);
    EXPECT_EQ(max_bytes, 12u + 8u + 10u + 1u + 1u);
    // New hashes are cached (also the mismatching one, with what was found);
    // the entry of a path no longer listed is gone.
    EXPECT_EQ(cache.files.size(), 2u);
    EXPECT_EQ(cache.files.at("MarrowgateGame/Content/Paks/bad.pak").sha256, sha256_hex("EXPECTED"));
    EXPECT_FALSE(cache.files.contains("gone/from/manifest"));

    // Second run: the good file is answered from the cache, the bad one hashed again.
    auto again = g.check(cache);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->hashed_bytes, 8u);
    EXPECT_EQ(again->issues.size(), 4u);
    // A full check reads everything of the right size.
    auto full = g.check(cache, true);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->hashed_bytes, 20u);
}

TEST(CheckFiles, CacheKeysOnSizeTimeAndDigest) {
    Game g;
    g.add("a.pak", "aaaa");
    VerifyCache cache;
    ASSERT_TRUE(g.check(cache));
    const auto first_mtime = cache.files.at("a.pak").mtime_ns;

    // Upper-case cached digest still matches.
    for (char& c : cache.files.at("a.pak").sha256)
        c = static_cast<char>(std::toupper(c));
    EXPECT_EQ(g.check(cache)->hashed_bytes, 0u);

    // Touched but unchanged: hashed again, entry takes the new time.
    touch_later(g.dir / "a.pak");
    auto r = g.check(cache);
    EXPECT_EQ(r->hashed_bytes, 4u);
    EXPECT_TRUE(r->issues.empty());
    EXPECT_NE(cache.files.at("a.pak").mtime_ns, first_mtime);

    // Same size and time but the content changed under a stale cache entry:
    // a cached digest that differs from the manifest's forces a read.
    cache.files.at("a.pak").sha256 = sha256_hex("zzzz");
    EXPECT_EQ(g.check(cache)->hashed_bytes, 4u);
}

TEST(CheckFiles, CancelAndEmptyManifest) {
    Game g;
    g.add("a.pak", "aaaa");
    VerifyCache cache;
    cache.files["a.pak"] = {4, 1, "x"};
    std::atomic<bool> cancel{true};
    int calls = 0;
    auto r = g.check(cache, false, &cancel, [&](auto...) { ++calls; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "cancelled");
    EXPECT_EQ(calls, 0);

    Game empty;
    VerifyCache c2;
    c2.files["x"] = {1, 1, "a"};
    c2.release = "r1";
    auto e = empty.check(c2);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->issues.empty());
    EXPECT_EQ(e->total_files, 0u);
    EXPECT_TRUE(c2.files.empty());
    EXPECT_EQ(c2.release, "r1");
}

// A file whose hash the cancel stops has no issue and no new cache entry,
// yet it is counted and reported as checked like any other.
TEST(CheckFiles, HashStoppedByCancelStillCounts) {
    Game g;
    g.add("a.pak", "aaaa");
    std::atomic<bool> cancel{false};
    // Set by the hash's first read, so the next read is the one it stops.
    bm::test::FsFaults faults([&](platform::FsOp op, const fs::path& p) {
        if (op == platform::FsOp::Read && p.filename() == "a.pak") cancel.store(true);
        return 0;
    });
    std::mutex mu;
    std::vector<std::array<std::uint64_t, 4>> calls;
    VerifyCache cache;
    auto r = g.check(cache, false, &cancel, [&](auto a, auto b, auto c, auto d) {
        std::lock_guard lock(mu);
        calls.push_back({a, b, c, d});
    });
    faults.clear();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "cancelled");
    const std::vector<std::array<std::uint64_t, 4>> want = {{1, 1, 0, 4}};
    EXPECT_EQ(calls, want);
    EXPECT_FALSE(cache.files.contains("a.pak"));
}

TEST(CheckFiles, ReadErrorFailsAfterCachingOthers) {
    Game g;
    g.add("a.pak", "aaaa");
    g.add("b.pak", "bbbb");
    bm::test::FsFaults faults([](platform::FsOp op, const fs::path& p) {
        return op == platform::FsOp::Read && p.filename() == "b.pak" ? EIO : 0;
    });
    VerifyCache cache;
    auto r = g.check(cache);
    faults.clear();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(CoreError::Kind::Io));
    EXPECT_TRUE(cache.files.contains("a.pak"));
}

TEST(CheckFiles, UnsafePathIsTheError) {
    Game g;
    g.m.files.push_back({"../outside", 1, std::string(64, 'a')});
    VerifyCache cache;
    auto r = g.check(cache);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "unsafe path in manifest: ../outside");
}

TEST(VerifyCacheFile, SaveLoadAndDamage) {
    test::TempDir d;
    EXPECT_TRUE(load_verify_cache(d.path()).files.empty());
    VerifyCache c;
    c.files["a"] = {1, 2, "ab"};
    c.release = "r7";
    ASSERT_TRUE(save_verify_cache(c, d.path()));
    auto back = load_verify_cache(d.path());
    EXPECT_EQ(back.release, "r7");
    EXPECT_EQ(back.files.at("a").mtime_ns, 2u);
    EXPECT_FALSE(fs::exists(d / ".quillane/verify-cache.json.tmp"));

    d.write(".quillane/verify-cache.json", "{\"files\":null}");
    auto damaged = load_verify_cache(d.path());
    EXPECT_TRUE(damaged.files.empty());
    EXPECT_FALSE(damaged.release);

    // A failed save leaves the previous file whole.
    ASSERT_TRUE(save_verify_cache(c, d.path()));
    bm::test::FsFaults faults(
        [](platform::FsOp op, const fs::path&) { return op == platform::FsOp::Write ? ENOSPC : 0; });
    VerifyCache other;
    EXPECT_FALSE(save_verify_cache(other, d.path()));
    faults.clear();
    EXPECT_EQ(load_verify_cache(d.path()).release, "r7");
}

// A save flushes the files its new entries vouch for, never the whole
// filesystem for a few of them (which waits for every other program's
// writes), and none when the file on disk already vouches for them all; the
// file itself is written on every save.
TEST(VerifyCacheFile, SaveFlushesOnlyWhatIsNew) {
    test::TempDir d;
    std::mutex mu;
    std::vector<fs::path> flushed;
    int writes = 0;
    bm::test::FsFaults faults([&](platform::FsOp op, const fs::path& p) {
        std::lock_guard lock(mu);
        if (op == platform::FsOp::Sync && p.filename() != "verify-cache.json.tmp") flushed.push_back(p);
        if (op == platform::FsOp::Rename) ++writes;
        return 0;
    });
    VerifyCache c;
    const auto add = [&](const std::string& rel) {
        d.write(rel, rel);
        update_cache_entry(c, d.path(), rel, sha256_hex(rel));
    };
    struct Step {
        const char* name;
        std::function<void()> change;
        std::vector<fs::path> flushed;
        int writes;
    };
    const Step steps[] = {
        {"first entry", [&] { add("a.bin"); }, {d / "a.bin"}, 1},
        {"nothing changed", [] {}, {}, 1},
        {"one more entry", [&] { add("x/b.bin"); }, {d / "x/b.bin"}, 1},
        {"a file rewritten", [&] { c.files.at("a.bin").mtime_ns += 1; }, {d / "a.bin"}, 1},
        {"only the release", [&] { c.release = "r2"; }, {}, 1},
        {"an entry dropped", [&] { c.files.erase("x/b.bin"); }, {}, 1},
        {"many new entries: one flush of the filesystem",
         [&] {
             for (int i = 0; i < 65; ++i)
                 add("many/" + std::to_string(i));
         },
         {d.path()},
         1},
    };
    for (const auto& step : steps) {
        step.change();
        {
            std::lock_guard lock(mu);
            flushed.clear();
            writes = 0;
        }
        ASSERT_TRUE(save_verify_cache(c, d.path())) << step.name;
        std::lock_guard lock(mu);
        EXPECT_EQ(flushed, step.flushed) << step.name;
        EXPECT_EQ(writes, step.writes) << step.name;
    }
    faults.clear();
    const auto back = load_verify_cache(d.path());
    EXPECT_EQ(back.files.size(), 66u);
    EXPECT_EQ(back.release, "r2");
}

TEST(VerifyCacheFile, UpdateEntry) {
    test::TempDir d;
    d.write("x/a.pak", "12345");
    VerifyCache c;
    update_cache_entry(c, d.path(), "x/a.pak", "ABCDEF");
    ASSERT_TRUE(c.files.contains("x/a.pak"));
    EXPECT_EQ(c.files.at("x/a.pak").size, 5u);
    EXPECT_EQ(c.files.at("x/a.pak").sha256, "abcdef");
    update_cache_entry(c, d.path(), "../x/a.pak", "ab");
    update_cache_entry(c, d.path(), "missing", "ab");
    EXPECT_EQ(c.files.size(), 1u);
}

} // namespace
} // namespace bm

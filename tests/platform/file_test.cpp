/*
 * Tests the platform file layer on real temporary folders: File's open modes, copying, positioned
 * reads and writes, modification times and error texts, plus make_dirs, make_dirs_beneath,
 * remove_file and raising the open-file limit. FsFaults installs a hook that file operations pass
 * their kind and path to. A zero return lets the operation go on, while an errno makes it fail.
 * HookLog uses the hook to record paths, and the removal test uses it to inject EBUSY.
 */
#include "platform/file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

#include "platform/fs.hpp"
#include "platform/limits.hpp"
#include "support/fs_faults.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace platform = bm::platform;
using platform::File;

namespace {

// Records the paths the fault hook sees for one operation, failing none.
struct HookLog {
    // The hook records only operations of the given kind and always returns 0, so nothing it
    // watches fails.
    explicit HookLog(platform::FsOp op) {
        faults.set([this, op](platform::FsOp o, const fs::path& p) {
            if (o == op) seen.push_back(p);
            return 0;
        });
    }
    std::vector<fs::path> seen;
    bm::test::FsFaults faults; // after `seen`, which it fills: it ends first
};

} // namespace

// ReadWriteCreate keeps existing bytes and CreateEmpty truncates them. Read fails both for a
// missing name and for a folder.
TEST(File, OpenModesKeepOrEmptyWhatIsThere) {
    bm::test::TempDir t;
    const fs::path p = t.write("f.bin", "old bytes");
    ASSERT_TRUE(File::open(p, File::Mode::ReadWriteCreate));
    EXPECT_EQ(bm::test::read_text(p), "old bytes");
    ASSERT_TRUE(File::open(p, File::Mode::CreateEmpty));
    EXPECT_EQ(bm::test::read_text(p), "");
    EXPECT_FALSE(File::open(t / "missing", File::Mode::Read));
    EXPECT_FALSE(File::open(t.path(), File::Mode::Read)); // a folder is not a file
}

// The body grows past 300,000 bytes, so copying it in 64 KiB pieces takes several calls. copy_from
// returns 0 once the source is used up, which ends the loop.
TEST(File, CopyFromMovesEverythingAndReadAtLeavesThePosition) {
    bm::test::TempDir t;
    std::string body;
    for (int i = 0; body.size() < 300'000; ++i)
        body += std::to_string(i) + ",";
    const fs::path src = t.write("src.bin", body);
    auto in = File::open(src, File::Mode::Read);
    auto out = File::open(t / "dst.bin", File::Mode::CreateEmpty);
    ASSERT_TRUE(in && out);
    ASSERT_TRUE(out->write_all("head:"));
    std::size_t moved = 0;
    for (;;) {
        auto n = out->copy_from(*in, 64 * 1024);
        ASSERT_TRUE(n) << n.error().display();
        if (*n == 0) break;
        moved += *n;
    }
    EXPECT_EQ(moved, body.size());
    char probe[5] = {};
    ASSERT_EQ(*out->read_at(probe, sizeof probe, 0), sizeof probe);
    EXPECT_EQ(std::string(probe, sizeof probe), "head:");
    ASSERT_TRUE(out->write_all("|tail"));           // still appends: read_at moved nothing
    ASSERT_TRUE(out->set_mtime_ns(-1'500'000'000)); // before 1970 rounds the right way
    ASSERT_TRUE(out->close());
    EXPECT_TRUE(bm::test::read_text(t / "dst.bin") == "head:" + body + "|tail"); // too long to print
    // -1,500,000,000 ns is 1.5 s before the epoch. The expected time is that exact span added to
    // the epoch on the file clock, so a value truncated toward zero to -1 s would not match.
    EXPECT_EQ(fs::last_write_time(t / "dst.bin").time_since_epoch(),
              std::chrono::duration_cast<fs::file_time_type::duration>(std::chrono::nanoseconds(-1'500'000'000)) +
                  fs::file_time_type::clock::from_sys(std::chrono::sys_seconds{}).time_since_epoch());
}

// text carries the system reason followed by the path in parentheses, while detail carries the
// reason alone.
TEST(File, ErrorsNameThePathAndKeepTheReasonApart) {
    bm::test::TempDir t;
    auto r = File::open(t / "missing", File::Mode::Read);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "No such file or directory (" + (t / "missing").string() + ")");
    EXPECT_EQ(r.error().detail, "No such file or directory");
}

// make_dirs reports each missing level to the hook, parent first. The second call finds all three
// present, so exactly three paths are seen. The block ends the HookLog before the later calls, so
// those are not recorded.
TEST(MakeDirs, TheHookSeesEachFolderItCreatesAndAFileInTheWayFails) {
    bm::test::TempDir t;
    {
        HookLog log(platform::FsOp::Mkdir);
        ASSERT_TRUE(platform::make_dirs(t / "a/b/c"));
        ASSERT_TRUE(platform::make_dirs(t / "a/b/c")); // there already: nothing to create
        EXPECT_EQ(log.seen, (std::vector<fs::path>{t / "a", t / "a/b", t / "a/b/c"}));
    }
    EXPECT_TRUE(fs::is_directory(t / "a/b/c"));
    t.write("a/file", "x");
    // A regular file as a middle component makes creation fail, and detail holds the ENOTDIR text.
    auto r = platform::make_dirs(t / "a/file/d");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail, "Not a directory");
}

// Removing a name that is already gone counts as success. With the hook returning EBUSY for
// removals the call fails, and after the hook is cleared the file is still there.
TEST(RemoveFile, AMissingFileIsNotAnErrorButAFaultIs) {
    bm::test::TempDir t;
    const fs::path p = t.write("f", "x");
    ASSERT_TRUE(platform::remove_file(p));
    EXPECT_FALSE(fs::exists(p));
    EXPECT_TRUE(platform::remove_file(p));
    bm::test::FsFaults faults(
        [](platform::FsOp op, const fs::path&) { return op == platform::FsOp::Remove ? EBUSY : 0; });
    EXPECT_FALSE(platform::remove_file(t.write("g", "y")));
    faults.clear();
    EXPECT_TRUE(fs::exists(t / "g"));
}

// Whatever sits at a name the launcher writes (a link out of the folder, a
// second name of another file, a pipe) is replaced, never written through.
TEST(File, WritersNeverWriteThroughWhatIsAtTheName) {
    struct Case {
        const char* name;
        std::function<bool(const fs::path&)> write; // writes "new" at the path
    };
    const auto open_and_write = [](File::Mode mode) {
        return [mode](const fs::path& p) {
            auto f = File::open(p, mode);
            return f && f->write_at(0, "new") && f->close();
        };
    };
    // write_file_atomic gets game/final as its destination and the planted name as its second
    // path. For it, the result is therefore read from game/final, which is chosen below when that
    // file exists.
    const Case writers[] = {
        {"ReadWriteCreate", open_and_write(File::Mode::ReadWriteCreate)},
        {"CreateEmpty", open_and_write(File::Mode::CreateEmpty)},
        {"write_file_atomic",
         [](const fs::path& p) { return bool(platform::write_file_atomic(p.parent_path() / "final", p, "new")); }},
    };
    enum class Planted { Symlink, DanglingSymlink, HardLink, Fifo };
    for (const auto& w : writers) {
        for (const Planted planted : {Planted::Symlink, Planted::DanglingSymlink, Planted::HardLink, Planted::Fifo}) {
            bm::test::TempDir t;
            const fs::path outside = t.write("outside/precious", "player data");
            const fs::path name = t / "game/x.part";
            fs::create_directories(name.parent_path());
            switch (planted) {
            case Planted::Symlink: fs::create_symlink(outside, name); break;
            // A dangling link names a file that does not exist yet. Writing through it would
            // create outside/new-file, which must stay absent.
            case Planted::DanglingSymlink: fs::create_symlink(t / "outside/new-file", name); break;
            // A hard link shares the outside file's contents, so writing in place would change the
            // text that must stay "player data".
            case Planted::HardLink: fs::create_hard_link(outside, name); break;
            case Planted::Fifo: ASSERT_EQ(::mkfifo(name.c_str(), 0644), 0); break;
            }
            const auto where = std::string(w.name) + " over planted " + std::to_string(static_cast<int>(planted));
            ASSERT_TRUE(w.write(name)) << where;
            EXPECT_EQ(bm::test::read_text(outside), "player data") << where;
            EXPECT_FALSE(fs::exists(t / "outside/new-file")) << where;
            const fs::path written = fs::exists(t / "game/final") ? t / "game/final" : name;
            // symlink_status does not follow a link, so a link or pipe left at the name fails this
            // check.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(written))) << where;
            EXPECT_EQ(bm::test::read_text(written), "new") << where;
        }
    }
    // A plain file of its own is what ReadWriteCreate keeps (resumed downloads).
    bm::test::TempDir t;
    // 12 is the length of "stored parts": ReadWriteCreate leaves an ordinary file's contents as
    // they were.
    const fs::path own = t.write("own.part", "stored parts");
    auto f = File::open(own, File::Mode::ReadWriteCreate);
    ASSERT_TRUE(f);
    EXPECT_EQ(*f->size(), 12u);
}

// A symbolic link at the first component makes make_dirs_beneath fail with the ELOOP text and
// create nothing where the link points. Once the link is removed, the same call succeeds and the
// deepest level is a real folder.
TEST(MakeDirs, BeneathRefusesALinkOnTheWay) {
    bm::test::TempDir t;
    fs::create_directories(t / "elsewhere");
    fs::create_directories(t / "game");
    fs::create_directory_symlink(t / "elsewhere", t / "game/.quillane");
    auto r = platform::make_dirs_beneath(t / "game", ".quillane/removed-paks/sub");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail, "Too many levels of symbolic links");
    EXPECT_TRUE(fs::is_empty(t / "elsewhere"));
    fs::remove(t / "game/.quillane");
    ASSERT_TRUE(platform::make_dirs_beneath(t / "game", ".quillane/removed-paks/sub"));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(t / "game/.quillane/removed-paks/sub")));
}

// The soft limit is lowered to 256, or to the hard limit if that is smaller. raise_open_file_limit
// must then return the hard limit and leave it as the soft limit. The original limits are restored
// afterwards for the tests that follow.
TEST(OpenFileLimit, SoftLimitRaisedToTheHardOne) {
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    struct rlimit low = before;
    low.rlim_cur = std::min<rlim_t>(before.rlim_max, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    EXPECT_EQ(platform::raise_open_file_limit(), static_cast<std::uint64_t>(before.rlim_max));
    struct rlimit after {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

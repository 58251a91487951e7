#include "platform/file.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "platform/fs.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace platform = bm::platform;
using platform::File;

namespace {

// Records the paths the fault hook sees for one operation, failing none.
struct HookLog {
    explicit HookLog(platform::FsOp op) {
        platform::set_fs_fault_hook([this, op](platform::FsOp o, const fs::path& p) {
            if (o == op) seen.push_back(p);
            return 0;
        });
    }
    ~HookLog() { platform::set_fs_fault_hook({}); }
    std::vector<fs::path> seen;
};

} // namespace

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
    EXPECT_EQ(fs::last_write_time(t / "dst.bin").time_since_epoch(),
              std::chrono::duration_cast<fs::file_time_type::duration>(std::chrono::nanoseconds(-1'500'000'000)) +
                  fs::file_time_type::clock::from_sys(std::chrono::sys_seconds{}).time_since_epoch());
}

TEST(File, ErrorsNameThePathAndKeepTheReasonApart) {
    bm::test::TempDir t;
    auto r = File::open(t / "missing", File::Mode::Read);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "No such file or directory (" + (t / "missing").string() + ")");
    EXPECT_EQ(r.error().detail, "No such file or directory");
}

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
    auto r = platform::make_dirs(t / "a/file/d");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail, "Not a directory");
}

TEST(RemoveFile, AMissingFileIsNotAnErrorButAFaultIs) {
    bm::test::TempDir t;
    const fs::path p = t.write("f", "x");
    ASSERT_TRUE(platform::remove_file(p));
    EXPECT_FALSE(fs::exists(p));
    EXPECT_TRUE(platform::remove_file(p));
    platform::set_fs_fault_hook(
        [](platform::FsOp op, const fs::path&) { return op == platform::FsOp::Remove ? EBUSY : 0; });
    EXPECT_FALSE(platform::remove_file(t.write("g", "y")));
    platform::set_fs_fault_hook({});
    EXPECT_TRUE(fs::exists(t / "g"));
}

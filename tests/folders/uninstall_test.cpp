/*
 * Tests removing a game folder with uninstall_game_dir and measuring one with uninstall_size, each
 * inside a fresh temporary tree. Folders are built either with make_managed_install, which carries
 * the managed marker, or with make_game, which has none. Each result is checked twice: through its
 * UI error string and by looking at the disk afterwards. A FaultPlan makes one removal fail with
 * EBUSY, which shows that a half-removed folder can still be finished by calling again.
 */
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>

#include "folders/uninstall.hpp"
#include "support/game_tree.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace bm;
using bm::test::FaultPlan;
using bm::test::make_game;
using bm::test::make_managed_install;
using bm::test::TempDir;
using bm::test::write_bytes;

namespace {

class Uninstall : public ::testing::Test {
  protected:
    // SetUp runs after the TempDir member is built and before every test body, so each test sees
    // this variable.
    void SetUp() override { setenv("QUILLANE_TESTS_ALLOW_TEMP", "1", 1); }
    // Each test gets its own root, and every path in the test is built under it with `t / "..."`.
    TempDir t;
};

TEST_F(Uninstall, DeletesOnlyFoldersTheLauncherMade) {
    make_managed_install(t / "Games/Calderine-CN");
    make_managed_install(t / "Games/MyGame");
    make_game(t / "Games/Calderine-CN-2"); // no marker
    write_bytes(t / "precious/keep.txt", 10, 1);
    // Both links point out of the managed folder, so the final check on keep.txt shows that
    // removing the folder deletes the links and not what they point to.
    fs::create_directory_symlink(t / "precious", t / "Games/Calderine-CN/link-out");
    fs::create_symlink(t / "precious/keep.txt", t / "Games/Calderine-CN/file-link");
    // MyGame carries the marker and is still refused, so the marker alone does not decide, while
    // Calderine-CN-2 is refused only because it lacks the marker.
    struct Case {
        fs::path folder;
        std::string want;
        bool gone;
    } cases[] = {
        {t / "Games/MyGame", "UNSAFE_DIR: 这个目录不能删除", false},
        {t / "Games/Calderine-CN-2", "NOT_MANAGED: 这个目录不是Brightmere安装的，不能删除", false},
        {t / "Games/Calderine-CN", "ok", true},
    };
    for (const auto& c : cases) {
        const auto r = uninstall_game_dir(GameFolder(c.folder), true);
        // Success maps to "ok", so refusals and success compare in the same column.
        EXPECT_EQ(r ? "ok" : error_to_ui_string(r.error()), c.want) << c.folder;
        EXPECT_EQ(fs::exists(c.folder), !c.gone) << c.folder;
    }
    EXPECT_TRUE(fs::is_regular_file(t / "precious/keep.txt"));
}

TEST_F(Uninstall, HalfFinishedOneIsStillRecognisedAndCanBeFinished) {
    const fs::path dir = t / "Games/Calderine-CN";
    make_managed_install(dir);
    {
        // The fault is scoped by the inner braces, so it is gone before the retry below.
        FaultPlan busy(platform::FsOp::Remove, "a.pak", 1, EBUSY);
        const auto r = uninstall_game_dir(GameFolder(dir), true);
        ASSERT_FALSE(r);
        EXPECT_EQ(error_to_ui_string(r.error()), "io: Device or resource busy");
    }
    // The marker must survive the failed attempt; without it the second call would be refused as
    // NOT_MANAGED.
    EXPECT_TRUE(fs::is_regular_file(dir / ".quillane-managed"));
    ASSERT_TRUE(uninstall_game_dir(GameFolder(dir), true));
    EXPECT_FALSE(fs::exists(dir));
}

TEST_F(Uninstall, SizeCountsFilesNeitherFollowingNorCountingLinks) {
    bm::test::write_bytes(t / "u/a.bin", 1000, 1);
    bm::test::write_bytes(t / "u/sub/b.bin", 24, 2);
    bm::test::write_bytes(t / "outside.bin", 5000, 3);
    fs::create_symlink(t / "outside.bin", t / "u/link.bin");
    fs::create_directory_symlink(t.path(), t / "u/loop");
    // 1000 + 24 = 1024; the 5000-byte file behind link.bin is not counted, and loop, which points
    // back at the temp root, would recurse forever if it were followed.
    EXPECT_EQ(uninstall_size(GameFolder(t / "u")), 1024u);
}

} // namespace

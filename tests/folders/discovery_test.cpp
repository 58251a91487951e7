/*
 * Tests how game folders are found and chosen. The parts covered are library-file path lines, path
 * normalising and drive-root checks, and discover_game_dirs over fixed places and listed
 * libraries. Also covered are locate_game_dir from a picked folder, adopt_game_dir writing the
 * managed marker, and default_copy_target with resolve_game_dir choosing a found folder, a copy
 * source or nothing. Search roots and the mount table are injected through environment variables,
 * and FsFaults hooks watch or fail file-system calls. Other cases check that half-deleted folders
 * are finished and that network mounts are never listed.
 */
#include <cerrno>
#include <cstdlib>
#include <gtest/gtest.h>
#include <mutex>

#include "files/folder_records.hpp"
#include "folders/discovery.hpp"
#include "platform/fs.hpp"
#include "platform/tree.hpp"
#include "platform/volumes.hpp"
#include "support/fs_faults.hpp"
#include "support/game_tree.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace bm;
using bm::test::make_game;
using bm::test::TempDir;

TEST(LibraryFolders, ParsesPathLines) {
    struct Case {
        std::string line;
        std::optional<std::string> want;
    } cases[] = {
        {"\t\t\"path\"\t\t\"D:\\\\SteamLibrary\"", "D:\\SteamLibrary"},
        {"\"Path\" \"/home/p/SteamLibrary\"", "/home/p/SteamLibrary"},
        {"\"PATH\"\t\"/mnt/games\"", "/mnt/games"},
        {"\"path\" \"E:\\\\\\\\x\"", "E:\\\\x"},  // four backslashes become two, not one
        {"\"path\" /mnt/unquoted", std::nullopt}, // three pieces
        // The system would read only the text before the NUL.
        {std::string("\"path\" \"/mnt/games") + '\0' + "/../../x\"", std::nullopt},
        {"\"label\" \"/mnt/games\"", std::nullopt},
        {"", std::nullopt},
    };
    // Traced from the cases: the key matches in any case, the value must be quoted, and each
    // escaped pair of backslashes becomes one. A line with an embedded NUL, another key or nothing
    // gives no path.
    for (const auto& c : cases)
        EXPECT_EQ(parse_library_folders(c.line), c.want) << c.line;
}

TEST(Paths, NormaliseAndDriveRoot) {
    // normalize_path works on the text alone: . and .. are resolved and a trailing separator
    // dropped. A .. with nothing left to cancel is kept, so a/b/../../.. gives ..
    EXPECT_EQ(normalize_path("/a/./b/../c/"), fs::path("/a/c"));
    EXPECT_EQ(normalize_path("../x/.."), fs::path(".."));
    EXPECT_EQ(normalize_path("a/b/../../.."), fs::path(".."));
    // A drive root is / or anything that normalises to it; a relative path never is.
    EXPECT_TRUE(is_drive_root("/"));
    EXPECT_TRUE(is_drive_root("/Games/.."));
    EXPECT_FALSE(is_drive_root("Games"));
    TempDir t;
    EXPECT_FALSE(is_drive_root(t.path()));
    // Listing the temp folder as a search root makes it a drive root, and x/.. under it still
    // normalises to it.
    setenv("QUILLANE_TESTS_SEARCH_ROOTS", t.path().c_str(), 1);
    EXPECT_TRUE(is_drive_root(t.path() / "x" / ".."));
    // long_join normalises the joined path; long_path leaves a relative path as given.
    EXPECT_EQ(long_join("/a/./b", "c/d.pak"), fs::path("/a/b/c/d.pak"));
    EXPECT_EQ(long_path("rel/../x"), fs::path("rel/../x"));
}

TEST(Discovery, FindsGamesInFixedPlacesAndLibrariesOnce) {
    TempDir t;
    const fs::path root = t / "root";
    const fs::path lib = t / "lib";
    make_game(root / "A");
    make_game(root / "Games/B");
    make_game(root / "SteamLibrary/steamapps/common/C");
    make_game(root / ".local/share/Steam/steamapps/common/E");
    make_game(lib / "steamapps/common/D");
    make_game(root / "Games/Deep/Nested/F"); // not a child of a searched place
    make_game(root);                         // directly at the root: only locate finds it
    fs::create_directories(root / "Games/NoGame");
    fs::create_directory_symlink(root / "A", root / "Games/ALink"); // A again, by a link
    fs::create_directories(root / "SteamLibrary/steamapps/common/Linked");
    // The library file names the root's own library again (a second route to C)
    // and another one, with Windows line ends.
    t.write("root/Steam/steamapps/libraryfolders.vdf",
            "\"libraryfolders\"\r\n{\r\n\t\"0\"\r\n\t{\r\n\t\t\"path\"\t\t\"" + (root / "SteamLibrary").string() +
                "\"\r\n\t}\r\n\t\"1\"\r\n\t{\r\n\t\t\"path\"\t\t\"" + lib.string() + "\"\r\n\t}\r\n}\r\n");
    // Not valid UTF-8: skipped whole.
    t.write("root/.steam/steam/steamapps/libraryfolders.vdf", "\"path\" \"" + (t / "hidden").string() + "\"\n\xff\n");
    make_game(t / "hidden/steamapps/common/H");

    // Found: games that are direct children of the root or of its fixed places, plus D in the
    // library named outside the root. Not found: F, nested too deep; the root's own game; NoGame
    // without the executable; the link to A, which adds no second entry; the empty Linked; and C
    // again by its second route. H is missed too, named only by the file that is not valid UTF-8.
    const auto found = discover_game_dirs({root});
    const std::vector<fs::path> want{
        root / ".local/share/Steam/steamapps/common/E",
        root / "A",
        root / "Games/B",
        root / "SteamLibrary/steamapps/common/C",
        lib / "steamapps/common/D",
    };
    auto sorted = want;
    std::sort(sorted.begin(), sorted.end());
    // The result is sorted and holds each folder once.
    EXPECT_EQ(found, sorted);
}

TEST(Discovery, HalfDeletedFoldersAreFinishedNeverOffered) {
    TempDir t;
    const fs::path root = t / "root";
    const std::string managed = "{\"completed_at\":1,\"launcher_version\":\"0.1.0\"}";
    // A .quillane-deleting folder holding the managed marker, or left empty, is removed during
    // discovery; one without the marker is kept.
    make_game(root / "Games/Calderine-CN.quillane-deleting");
    t.write("root/Games/Calderine-CN.quillane-deleting/.quillane-managed", managed);
    fs::create_directories(root / "Games/Calderine-CN-2.quillane-deleting"); // only the rmdir was left
    make_game(root / "Games/Mine.quillane-deleting");                        // no marker: not ours
    EXPECT_TRUE(discover_game_dirs({root}).empty());
    EXPECT_FALSE(fs::exists(root / "Games/Calderine-CN.quillane-deleting"));
    EXPECT_FALSE(fs::exists(root / "Games/Calderine-CN-2.quillane-deleting"));
    EXPECT_TRUE(fs::exists(root / "Games/Mine.quillane-deleting" / GAME_EXE));

    // The saved folder's leftover, outside every searched place.
    const fs::path saved = t / "elsewhere/Calderine-CN";
    make_game(saved.string() + ".quillane-deleting");
    t.write("elsewhere/Calderine-CN.quillane-deleting/.quillane-copying", "{}");
    // resolve_game_dir also removes the saved folder's own leftover, here marked copying and
    // outside the search roots, and then offers nothing.
    EXPECT_TRUE(std::holds_alternative<GameDirNothing>(resolve_game_dir(saved, std::nullopt, "", {root})));
    EXPECT_FALSE(fs::exists(saved.string() + ".quillane-deleting"));
}

TEST(Discovery, UnreadableRootsAreSkipped) {
    TempDir t;
    make_game(t / "r/Games/X");
    // The missing root and the root whose Games folder cannot be listed are both skipped without
    // an error.
    bm::test::FaultPlan plan(platform::FsOp::List, "/r/Games", 1, EACCES, true);
    EXPECT_TRUE(discover_game_dirs({t / "missing", t / "r"}).empty());
}

TEST(Locate, WalksUpAtMostFourLevelsAndDownOne) {
    TempDir t;
    const fs::path inst = t / "inst";
    make_game(inst);
    make_game(t / "two/a");
    make_game(t / "two/b");
    make_game(t / "one/only");
    fs::create_directories(inst / "MarrowgateGame/Binaries/Win64/x/y");
    struct Case {
        fs::path picked;
        std::optional<fs::path> want;
    } cases[] = {
        {inst, inst},
        {inst / "MarrowgateGame/Binaries/Win64", inst},
        {inst / "MarrowgateGame/Binaries/Win64/x", inst},           // four levels up
        {inst / "MarrowgateGame/Binaries/Win64/x/y", std::nullopt}, // five
        {t / "one", t / "one/only"},
        {t / "two", std::nullopt},
        {t / "missing", std::nullopt},
        {t / "one/./only/..", t / "one/only"},
        {"one/only", std::nullopt}, // relative: never against the working folder
    };
    // Traced: from Win64 the install is three levels up and from x four, so it is found; from y it
    // is five, so it is not. Going down one level succeeds only when exactly one child holds a
    // game, so two gives nothing. one/./only/.. normalises to one and finds only.
    for (const auto& c : cases)
        EXPECT_EQ(locate_game_dir(c.picked), c.want) << c.picked;
}

TEST(Adopt, WritesMarkerOnceAndRefusesFoldersWithoutTheGame) {
    TempDir t;
    make_game(t / "g");
    // A new marker records the launcher version, no source and no files, and completed_at is set
    // above 1,600,000,000 and read back unchanged.
    auto info = adopt_game_dir(t / "g");
    ASSERT_TRUE(info) << info.error().display();
    EXPECT_EQ(info->launcher_version, "0.1.0");
    EXPECT_FALSE(info->source);
    EXPECT_EQ(info->files, 0u);
    EXPECT_GT(info->completed_at, 1'600'000'000u);
    auto back = read_managed_info(t / "g");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->completed_at, info->completed_at);
    // The marker goes through a .tmp name first, and no .tmp is left behind.
    EXPECT_FALSE(fs::exists(t / "g/.quillane-managed.tmp"));

    // An existing marker is returned as it is, never rewritten.
    t.write("h/.quillane-managed", "{\"completed_at\": 5, \"launcher_version\": \"9\", \"files\": 3}");
    make_game(t / "h");
    auto kept = adopt_game_dir(t / "h");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->completed_at, 5u);
    EXPECT_EQ(kept->files, 3u);

    // A folder with no game is refused before any marker is written.
    auto bad = adopt_game_dir(t / "empty");
    ASSERT_FALSE(bad);
    EXPECT_EQ(error_to_ui_string(bad.error()), "SOURCE_INVALID: 这个文件夹里没有游戏");
}

TEST(Adopt, WriteFailureIsAnIoError) {
    TempDir t;
    make_game(t / "g");
    // The rename that puts the marker in place fails with ENOSPC, giving an Io error and leaving
    // no readable marker.
    bm::test::FaultPlan plan(platform::FsOp::Rename, ".quillane-managed", 1, ENOSPC);
    auto r = adopt_game_dir(t / "g");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CoreError::Kind::Io);
    EXPECT_FALSE(read_managed_info(t / "g"));
}

TEST(CopyTarget, PicksTheDeepestRootThatHoldsTheSource) {
    struct Case {
        fs::path source;
        std::vector<fs::path> roots;
        fs::path want;
    } cases[] = {
        {"/e/SteamLibrary/steamapps/common/Game", {"/c", "/e"}, "/e/Games/Calderine-CN"},
        {"/home/p/games/x", {"/home/p", "/", "/home"}, "/home/p/Games/Calderine-CN"},
        {"/mnt/d/x", {"/c"}, "/Games/Calderine-CN"},
        {"rel/x", {}, "rel/Games/Calderine-CN"},
        {"", {"/"}, ""},
    };
    // The deepest root that contains the source wins, with Games/Calderine-CN added below it, so
    // /home/p beats /home and /. With no matching root the source's first element is used: / for
    // /mnt/d/x, rel for rel/x. An empty source gives an empty target.
    for (const auto& c : cases)
        EXPECT_EQ(default_copy_target(c.source, c.roots), c.want) << c.source;
}

TEST(Resolve, DecidesFoundCopySourceOrNothing) {
    TempDir t;
    const fs::path root = t / "root";
    const fs::path saved = root / "Saved";
    const fs::path managed = t / "cfg-managed";
    make_game(saved);
    make_game(managed);
    // A saved folder without marker and a configured managed_dir: the latter
    // is adopted and becomes the game folder.
    auto r = resolve_game_dir(saved, managed, "", {root});
    ASSERT_TRUE(std::holds_alternative<GameDirFound>(r));
    EXPECT_EQ(std::get<GameDirFound>(r).dir, managed);
    EXPECT_TRUE(fs::is_regular_file(managed / ".quillane-managed"));

    // Without managed_dir the saved unmarked folder is offered as a copy source.
    r = resolve_game_dir(saved, std::nullopt, "", {root});
    ASSERT_TRUE(std::holds_alternative<GameDirCopySource>(r));
    const auto& cs = std::get<GameDirCopySource>(r);
    EXPECT_EQ(cs.copy_from, saved);
    EXPECT_EQ(cs.copy_to, root / "Games/Calderine-CN");
    // The saved folder is the only candidate, and the copy target is the default under the root.
    EXPECT_EQ(cs.candidates, std::vector<fs::path>{saved});

    // A saved managed folder is used at once.
    EXPECT_EQ(std::get<GameDirFound>(resolve_game_dir(managed, std::nullopt, "", {root})).dir, managed);

    // A detected managed folder wins over copy sources.
    make_game(root / "Games/Calderine-CN");
    t.write("root/Games/Calderine-CN/.quillane-managed", "{\"completed_at\":1,\"launcher_version\":\"0.1.0\"}");
    // With nothing saved or configured, a marked folder found under the root is used.
    r = resolve_game_dir(std::nullopt, std::nullopt, "", {root});
    EXPECT_EQ(std::get<GameDirFound>(r).dir, root / "Games/Calderine-CN");
}

TEST(Resolve, FolderBeingCopiedIsNeitherUsedNorOffered) {
    TempDir t;
    const fs::path root = t / "root";
    make_game(root / "Half");
    t.write("root/Half/.quillane-copying", "{}");
    // The third argument names a folder still being copied, so it is neither used nor listed as a
    // candidate.
    auto r = resolve_game_dir(std::nullopt, std::nullopt, root / "Half", {root});
    ASSERT_TRUE(std::holds_alternative<GameDirNothing>(r));
    EXPECT_TRUE(std::get<GameDirNothing>(r).candidates.empty());

    make_game(t / "cfg");
    // A plain game there becomes the copy source; candidates stays empty since discovery finds
    // nothing finished under the root.
    r = resolve_game_dir(std::nullopt, std::nullopt, t / "cfg", {root});
    ASSERT_TRUE(std::holds_alternative<GameDirCopySource>(r));
    EXPECT_EQ(std::get<GameDirCopySource>(r).copy_from, t / "cfg");
    EXPECT_TRUE(std::get<GameDirCopySource>(r).candidates.empty());
}

TEST(FreeSpace, MeasuresNearestExistingAncestor) {
    TempDir t;
    const auto here = free_space_for(t.path());
    ASSERT_TRUE(here);
    // A path that does not exist yet is measured at its nearest existing ancestor.
    const auto below = free_space_for(t / "not/yet/there");
    ASSERT_TRUE(below);
    // Same filesystem, measured moments apart: within 64 MiB.
    EXPECT_LT(std::max(*here, *below) - std::min(*here, *below), 64u << 20);
    // A relative path that does not exist gives no value.
    EXPECT_FALSE(free_space_for("no-such-relative/folder"));
}

TEST(SearchRoots, MountinfoKeepsRealUserFilesystems) {
    const std::string text = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                             "23 22 0:5 / /proc rw - proc proc rw\n"
                             "24 22 0:20 / /tmp rw - tmpfs tmpfs rw\n"
                             "25 22 8:17 / /mnt/Game\\040Disk rw,relatime shared:9 master:2 - xfs /dev/sdb1 rw\n"
                             "26 22 8:33 / /run/media/p/USB rw - vfat /dev/sdc1 rw\n"
                             "27 22 8:34 / /boot/efi rw - vfat /dev/sda2 rw\n"
                             "28 22 0:40 / /var/lib/docker/overlay rw - overlay overlay rw\n"
                             "29 22 8:1 /home /home rw - ext4 /dev/sda1 rw\n"
                             "broken line\n";
    // Kept: ext4 at /, xfs at /mnt/Game Disk with \040 read as a space, vfat under /run/media, and
    // ext4 at /home. Dropped: proc, tmpfs, the vfat /boot/efi, the overlay under /var/lib and the
    // malformed line. Order follows the table.
    const std::vector<fs::path> want{"/", "/mnt/Game Disk", "/run/media/p/USB", "/home"};
    EXPECT_EQ(platform::mount_roots_from_mountinfo(text), want);
}

TEST(SearchRoots, NetworkFilesystemsAreNeverSearched) {
    // A listing on a share whose server is gone blocks start-up: only the
    // local disks (NTFS through FUSE included) and the players' places stay.
    const std::string text = "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                             "30 22 0:50 / /mnt/nas rw - nfs4 nas:/export rw,vers=4.2\n"
                             "31 22 0:51 / /mnt/old-nas rw - nfs nas:/old rw\n"
                             "32 22 0:52 / /media/share rw - cifs //nas/games rw\n"
                             "33 22 0:53 / /mnt/smb rw - smb3 //nas/x rw\n"
                             "34 22 0:54 / /home/p/remote rw - fuse.sshfs p@host:/games rw\n"
                             "35 22 0:55 / /home/p/cloud rw - fuse.rclone drive: rw\n"
                             "36 22 8:49 / /mnt/win rw - fuseblk /dev/sdd1 rw\n"
                             "37 22 8:50 / /var/mnt/data rw - btrfs /dev/sde1 rw\n"
                             "38 22 8:51 / /var/lib/containers rw - xfs /dev/sdf1 rw\n";
    // Kept are ext4 at /, fuseblk at /mnt/win and btrfs at /var/mnt/data; the xfs under
    // /var/lib/containers is dropped as well as every network type.
    const std::vector<fs::path> want{"/", "/mnt/win", "/var/mnt/data"};
    EXPECT_EQ(platform::mount_roots_from_mountinfo(text), want);
}

TEST(Discovery, LibraryPathThatIsNotAbsoluteIsSkipped) {
    // Resolved against the working folder it would search wherever the
    // launcher happened to be started.
    TempDir t;
    const fs::path root = t / "root";
    make_game(t / "cwd/lib/steamapps/common/G");
    t.write("root/Steam/steamapps/libraryfolders.vdf", "\"path\" \"lib\"\n\"path\" \"D:\\\\SteamLibrary\"\n");
    const fs::path before = fs::current_path();
    // The working folder is switched so that a relative lib would reach a real game. It is
    // restored before the check so later tests start from the old folder.
    fs::current_path(t / "cwd");
    const auto found = discover_game_dirs({root});
    fs::current_path(before);
    EXPECT_TRUE(found.empty()) << found.front();
}

TEST(SearchRoots, InjectedRootsReplaceTheMachinesAndMissingOnesAreDropped) {
    TempDir t;
    fs::create_directories(t / "a");
    // Of the two entries only the existing one is returned, and it replaces the machine's own
    // roots.
    setenv("QUILLANE_TESTS_SEARCH_ROOTS", ((t / "a").string() + "::" + (t / "gone").string()).c_str(), 1);
    EXPECT_EQ(existing_drive_roots(), std::vector<fs::path>{t / "a"});
}

TEST(SearchRoots, MachineRootsStartWithHome) {
    TempDir t;
    setenv("HOME", t.path().c_str(), 1);
    // Without injected roots the machine's list is used, and it starts with HOME.
    unsetenv("QUILLANE_TESTS_SEARCH_ROOTS");
    const auto roots = existing_drive_roots();
    ASSERT_FALSE(roots.empty());
    EXPECT_EQ(roots.front(), t.path());
}

TEST(Discovery, NetworkMountsInsideRootsAreNeverExamined) {
    // A share whose server is gone blocks every stat of it: a home folder
    // holding one must still be searched, the share left alone.
    TempDir t;
    const fs::path root = t / "home";
    make_game(root / "nas/G1");                 // the share
    make_game(root / "nas/steamapps/common/L"); // a library on it
    make_game(root / "Games/H");                // another share, mounted in a fixed place
    make_game(root / "Local");                  // the only game on local disk
    fs::create_directory_symlink(root / "nas/G1", root / "Games/ToShare");
    t.write("home/.local/share/Steam/steamapps/libraryfolders.vdf", "\"path\" \"" + (root / "nas").string() + "\"\n");
    // The injected table mounts nas as nfs4 and Games/H as cifs, both under the root.
    const fs::path table = t.write("mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                                "30 22 0:50 / " +
                                                    (root / "nas").string() +
                                                    " rw - nfs4 nas:/export rw\n"
                                                    "31 22 0:51 / " +
                                                    (root / "Games/H").string() + " rw - cifs //nas/h rw\n");
    test::ScopedEnv env("QUILLANE_TESTS_MOUNTINFO", table.c_str());
    std::mutex mu;
    std::vector<fs::path> listed;
    // Records every listing and returns 0, so nothing fails; the mutex guards listed should the
    // hook run on several threads.
    bm::test::FsFaults faults([&](platform::FsOp op, const fs::path& p) {
        std::lock_guard lock(mu);
        if (op == platform::FsOp::List) listed.push_back(p);
        return 0;
    });

    // Only Local is found: the share, the library on it, the other share and the link into the
    // share are never examined.
    EXPECT_EQ(discover_game_dirs({root}), std::vector<fs::path>{root / "Local"});
    // Going down one level from the root, locate_game_dir also sees only Local.
    EXPECT_EQ(locate_game_dir(root), root / "Local");
    auto entries = platform::list_dir(root);
    // Cleared before the checks so that their own calls are not recorded.
    faults.clear();
    for (const auto& p : listed)
        EXPECT_FALSE(platform::on_network_mount(p)) << p;
    ASSERT_TRUE(entries);
    for (const auto& e : *entries)
        EXPECT_EQ(e.stat_errno, e.name == "nas" ? EREMOTE : 0) << e.name;
}

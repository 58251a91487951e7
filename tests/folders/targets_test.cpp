/*
 * Tests the rules that decide whether a folder may receive an install, copy or move, and whether
 * it may be uninstalled. It also covers how folder names, drives and path spellings are judged,
 * and how page text becomes a GameFolder. Most cases build a small tree in a TempDir and set
 * environment variables the checks read: the temp switch, HOME, TMPDIR, ProgramFiles and the
 * search roots. They write `.quillane-managed` or `.quillane-copying` markers, then compare the
 * verdict, rendered by verdict_text, against an expected string. The markers decide whether a
 * target reads as Fresh, Resumable, Managed or foreign.
 */
#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <unistd.h>

#include "folders/copy.hpp"
#include "folders/discovery.hpp"
#include "folders/install.hpp"
#include "folders/targets.hpp"
#include "platform/fs.hpp"
#include "support/fs_faults.hpp"
#include "support/game_tree.hpp"
#include "support/http_server.hpp" // wait_until
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace bm;
using bm::test::make_game;
using bm::test::TempDir;

namespace {

// Turns either outcome into one comparable string: the state's name on success, otherwise "CODE:
// display text". A single EXPECT_EQ can then check both verdicts and errors.
std::string verdict_text(const std::expected<TargetState, CloneError>& v) {
    if (v) return std::string(target_state_name(*v));
    return std::string(v.error().code()) + ": " + v.error().display();
}

// The marker written here has no source field, only a completion time and launcher version.
void mark_managed(const TempDir& t, const std::string& rel) {
    t.write(rel + "/.quillane-managed", "{\"completed_at\":1,\"launcher_version\":\"0.1.0\"}");
}

class Targets : public ::testing::Test {
  protected:
    // TempDir sits in a temp folder, which the checks refuse unless this switch is exactly "1".
    // Every Targets test therefore starts with it on.
    void SetUp() override { setenv("QUILLANE_TESTS_ALLOW_TEMP", "1", 1); }
    TempDir t;
    // Other tests run fake games under the real executable name at the same
    // time; these rules must not see them.
    const std::string absent_exe = "bm-absent-" + std::to_string(::getpid()) + ".exe";
};

// A row counts as refused only when the verdict equals the FORBIDDEN_DIR text. Fresh or any other
// error counts as allowed, so the rows test just this one rule.
TEST_F(Targets, ForbiddenFoldersAndTheTempSwitch) {
    const std::string forbidden = "FORBIDDEN_DIR: 不能放在系统或临时文件夹里，请换一个位置";
    // ProgramFiles is pointed into the temp tree, so the "progfiles" row is refused while its
    // sibling "ok" row, under the same temp root, passes.
    setenv("ProgramFiles", (t / "progfiles").c_str(), 1);
    struct Case {
        const char* allow;
        fs::path target;
        bool refused;
    } cases[] = {
        {"1", "/usr/local/games/x", true},
        {"1", "/", true},
        {"1", "/etc/../var/x", true},
        {"1", t / "progfiles/Calderine-CN", true},
        {"1", t / "ok/Calderine-CN", false},
        {"true", t / "ok/Calderine-CN", true}, // only "1" switches temp folders on
        {"0", "/tmp/x", true},
        {"1", "Games/Calderine-CN", true}, // relative: wherever the launcher runs
        {"1", "../Calderine-CN", true},
    };
    for (const auto& c : cases) {
        setenv("QUILLANE_TESTS_ALLOW_TEMP", c.allow, 1);
        const auto v = check_install_target(GameFolder(c.target));
        // The comparison is between booleans: does the verdict text equal the forbidden text, and
        // should this row be refused.
        EXPECT_EQ(verdict_text(v) == forbidden, c.refused) << c.allow << " " << c.target << " " << verdict_text(v);
    }
}

TEST_F(Targets, PlayersPlacesInsideVarAndRunAreAllowed) {
    const std::string forbidden = "FORBIDDEN_DIR: 不能放在系统或临时文件夹里，请换一个位置";
    // HOME is saved here and restored at the end. A null result means it was unset, so it is unset
    // again rather than set to empty.
    const char* saved_home = std::getenv("HOME");
    const std::string home_before = saved_home ? saved_home : "";
    struct Case {
        const char* home;
        fs::path target;
        bool refused;
    } cases[] = {
        // Image-based desktops: /home links to /var/home, /mnt to /var/mnt.
        {"/var/home/player", "/var/home/player/Games/Calderine-CN", false},
        {"/var/home/player", "/var/home/other/Games/Calderine-CN", false},
        {"/var/home/player", "/var/mnt/disk/Games/Calderine-CN", false},
        // Automounted drives.
        {"/var/home/player", "/run/media/player/disk/Games/Calderine-CN", false},
        {"/var/home/player", "/mnt/disk/Games/Calderine-CN", false},
        {"/var/home/player", "/media/disk/Games/Calderine-CN", false},
        // The rest of /var and /run stays the system's.
        {"/var/home/player", "/var/lib/games/Calderine-CN", true},
        {"/var/home/player", "/var/tmp/Calderine-CN", true},
        {"/var/home/player", "/run/user/1000/Calderine-CN", true},
        {"/var/home/player", "/usr/local/games/Calderine-CN", true},
        // A home elsewhere in /var opens only itself; a home that is a whole
        // system tree opens nothing.
        {"/var/lib/player", "/var/lib/player/Games/Calderine-CN", false},
        {"/var/lib/player", "/var/lib/other/Calderine-CN", true},
        {"/var", "/var/lib/games/Calderine-CN", true},
        {"/", "/usr/games/Calderine-CN", true},
    };
    for (const auto& c : cases) {
        // Each row sets its own HOME, because the exemptions inside /var and /run depend on where
        // the home lies.
        setenv("HOME", c.home, 1);
        const auto v = check_install_target(GameFolder(c.target));
        EXPECT_EQ(verdict_text(v) == forbidden, c.refused) << c.home << " " << c.target << " " << verdict_text(v);
    }
    // A temp folder inside the home stays forbidden.
    setenv("HOME", "/var/home/player", 1);
    // The temp switch is turned off so that TMPDIR, placed inside the home, is judged as a temp
    // folder. The expectation shows the home exemption does not override that.
    setenv("QUILLANE_TESTS_ALLOW_TEMP", "0", 1);
    const char* saved_tmpdir = std::getenv("TMPDIR");
    const std::string tmpdir_before = saved_tmpdir ? saved_tmpdir : "";
    setenv("TMPDIR", "/var/home/player/tmp", 1);
    EXPECT_EQ(verdict_text(check_install_target(GameFolder("/var/home/player/tmp/Calderine-CN"))), forbidden);
    // TMPDIR and HOME are put back as they were, including being unset, so later tests see the
    // original environment.
    saved_tmpdir ? setenv("TMPDIR", tmpdir_before.c_str(), 1) : unsetenv("TMPDIR");
    saved_home ? setenv("HOME", home_before.c_str(), 1) : unsetenv("HOME");
}

// Two refusals differ in text. A target inside the source, or equal to it, gets the long message.
// A target that contains the source gets the short one, even when it is spelt
// "GAMES/../Games/x/..", which matches t/Games once case and dots are settled.
TEST_F(Targets, CopyTargetNesting) {
    const fs::path src = t / "Games/Calderine-CN";
    make_game(src);
    const fs::path root = t / "drive";
    make_game(root);
    // Making `root` the only search root puts a game directly on a root. The rows show that Backup
    // there is Fresh, while Engine/x and a lowercase marrowgategame are still inside the game.
    setenv("QUILLANE_TESTS_SEARCH_ROOTS", root.c_str(), 1);
    struct Case {
        fs::path source, target;
        std::string want;
    } cases[] = {
        {src, src / "copy", "TARGET_NESTED: 不能放在游戏目录里面，请换一个位置"},
        {src, src, "TARGET_NESTED: 不能放在游戏目录里面，请换一个位置"},
        {src, t / "Games", "TARGET_NESTED: 请换一个位置"},
        {src, t / "GAMES/../Games/x/..", "TARGET_NESTED: 请换一个位置"},
        {src, t / "Games/Calderine-CN-2", "Fresh"},
        // The game directly on a root: only its two top folders are the game.
        {root, root / "Backup", "Fresh"},
        {root, root / "Engine/x", "TARGET_NESTED: 不能放在游戏目录里面，请换一个位置"},
        {root, root / "marrowgategame", "TARGET_NESTED: 不能放在游戏目录里面，请换一个位置"},
        {root, root, "TARGET_NESTED: 不能放在游戏目录里面，请换一个位置"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(verdict_text(check_copy_target(c.source, GameFolder(c.target))), c.want)
            << c.source << " -> " << c.target;
}

TEST_F(Targets, InstallTargetVerdicts) {
    const fs::path inst = t / "Games/Calderine-CN";
    make_game(inst);
    fs::create_directories(inst / "MarrowgateGame/Content/Paks");
    t.write("foreign/readme.txt", "x");
    // A copying marker makes "resumable" Resumable. The same marker in "half" makes "half/sub"
    // nested, so a folder under a copy in progress is refused.
    t.write("resumable/.quillane-copying", "{}");
    mark_managed(t, "managed");
    // A plain file at the target is foreign, like a folder holding other files.
    t.write("file", "x");
    t.write("half/.quillane-copying", "{}");
    struct Case {
        fs::path target;
        std::string want;
    } cases[] = {
        {inst / "MarrowgateGame/Content", "TARGET_NESTED: 不能放在游戏目录里面，请换一个位置"},
        {t / "half/sub", "TARGET_NESTED: 不能放在游戏目录里面，请换一个位置"},
        {t / "Other", "Fresh"},
        {t / "foreign", "TARGET_FOREIGN: 这个位置已经有别的文件，请换一个位置"},
        {t / "resumable", "Resumable"},
        {t / "managed", "Managed"},
        {t / "file", "TARGET_FOREIGN: 这个位置已经有别的文件，请换一个位置"},
    };
    fs::create_directories(t / "empty");
    for (const auto& c : cases)
        EXPECT_EQ(verdict_text(check_install_target(GameFolder(c.target))), c.want) << c.target;
    // An existing but empty folder is Fresh, the same as the missing "Other".
    EXPECT_EQ(verdict_text(check_install_target(GameFolder(t / "empty"))), "Fresh");
}

TEST_F(Targets, UnlistableTargetIsForeign) {
    fs::create_directories(t / "locked");
    // Listing "locked" is made to fail with EACCES. A folder whose contents cannot be seen is
    // judged foreign, not empty.
    bm::test::FaultPlan plan(platform::FsOp::List, "locked", 1, EACCES, true);
    EXPECT_EQ(verdict_text(check_install_target(GameFolder(t / "locked"))),
              "TARGET_FOREIGN: 这个位置已经有别的文件，请换一个位置");
}

TEST_F(Targets, MoveTargetResumesOnlyACopyOfTheSameSource) {
    const fs::path src = t / "Games/Calderine-CN";
    make_game(src);
    mark_managed(t, "Games/Calderine-CN");
    const auto marker = [&](const std::string& rel, const std::string& body) {
        t.write(rel + "/.quillane-copying", body);
    };
    // The copy marker records its source. Two spellings of src, canonical and with "./", both
    // match, while "Elsewhere", an install marker, unparsable text and a managed marker all leave
    // the target foreign.
    marker("same", *copy_marker_json(fs::canonical(src), 1));
    marker("same-spelt-otherwise", *copy_marker_json(t / "Games/./Calderine-CN", 1));
    marker("install", install_marker_json(1));
    marker("other", *copy_marker_json(t / "Elsewhere", 1));
    marker("garbage", "not json");
    mark_managed(t, "managed");
    struct Case {
        fs::path target;
        std::string want;
    } cases[] = {
        {t / "same", "Resumable"},
        {t / "same-spelt-otherwise", "Resumable"},
        {t / "install", "TARGET_FOREIGN: 这个位置已经有别的文件，请换一个位置"},
        {t / "other", "TARGET_FOREIGN: 这个位置已经有别的文件，请换一个位置"},
        {t / "garbage", "TARGET_FOREIGN: 这个位置已经有别的文件，请换一个位置"},
        {t / "managed", "TARGET_FOREIGN: 这个位置已经有别的文件，请换一个位置"},
        {t / "new/Calderine-CN", "Fresh"},
        {src / "sub", "TARGET_NESTED: 不能放在游戏目录里面，请换一个位置"},
    };
    // Unlike install checks, a managed target is foreign for a move, and only a copy of this same
    // source is Resumable.
    for (const auto& c : cases)
        EXPECT_EQ(verdict_text(check_move_target(GameFolder(src), GameFolder(c.target))), c.want) << c.target;

    // The source itself must be a folder the launcher may delete.
    make_game(t / "MyGame");
    // MyGame holds a game but no managed marker, so it cannot be moved, since the move deletes its
    // source.
    EXPECT_EQ(verdict_text(check_move_target(GameFolder(t / "MyGame"), GameFolder(t / "new"))),
              "NOT_MANAGED: 这个目录不是Brightmere安装的，不能删除");
}

// Both a marker and an install-style folder name are needed. MyGame has a managed marker but the
// wrong name, giving UNSAFE_DIR. Calderine-CN has the right name but no marker, giving
// NOT_MANAGED. A copying marker alone is enough, and the name match ignores case.
TEST_F(Targets, UninstallNeedsAMarkerAndAnInstallName) {
    mark_managed(t, "Games/MyGame");
    t.write("Games/Calderine-CN-3/.quillane-copying", "{}");
    make_game(t / "Games/Calderine-CN");
    mark_managed(t, "Games/calderine-cn");
    struct Case {
        fs::path folder;
        std::string want;
    } cases[] = {
        {t / "Games/MyGame", "UNSAFE_DIR: 这个目录不能删除"},
        {t / "Games/Calderine-CN-3", "ok"},
        {t / "Games/calderine-cn", "ok"},
        {t / "Games/Calderine-CN", "NOT_MANAGED: 这个目录不是Brightmere安装的，不能删除"},
    };
    for (const auto& c : cases) {
        // absent_exe names a process that cannot exist, so no game run by other tests turns these
        // verdicts into GAME_RUNNING.
        const auto e = check_uninstall(GameFolder(c.folder), false, absent_exe);
        EXPECT_EQ(e ? std::string(e->code()) + ": " + e->display() : "ok", c.want) << c.folder;
    }
}

TEST_F(Targets, GameRunningIsSeenInProcfs) {
    const std::string name = "bm-fake-" + std::to_string(::getpid()) + ".exe";
    mark_managed(t, "Calderine-CN");
    EXPECT_FALSE(is_game_running(name));
    {
        bm::test::FakeProcess game(t / "bin", name);
        // The fake process takes a moment to appear in procfs, so the check is polled rather than
        // made once.
        ASSERT_TRUE(bm::test::wait_until([&] { return is_game_running(name); }));
        const auto e = check_uninstall(GameFolder(t / "Calderine-CN"), false, name);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->code(), "GAME_RUNNING");
        // With the second argument true, the same folder passes while the game runs, so that flag
        // lets the running check be skipped.
        EXPECT_FALSE(check_uninstall(GameFolder(t / "Calderine-CN"), true, name));
    }
    // Leaving the scope ends the fake process, and the poll confirms it disappears from procfs.
    EXPECT_TRUE(bm::test::wait_until([&] { return !is_game_running(name); }));
}

// Only the last component matters, and a trailing slash is ignored. It must be the base name in
// any case, optionally followed by "-" and at least one digit; "-", "-x" and a bare "2" fail. The
// root has no name and fails.
TEST(InstallNames, FolderNameRule) {
    struct Case {
        const char* name;
        bool ok;
    } cases[] = {{"/g/Calderine-CN", true},
                 {"/g/calderine-cn-15", true},
                 {"/g/Calderine-CN-2", true},
                 {"/g/Calderine-CN-", false},
                 {"/g/Calderine-CN-x", false},
                 {"/g/Calderine-CN2", false},
                 {"/", false},
                 {"/g/Calderine-CN/", true}};
    for (const auto& c : cases)
        EXPECT_EQ(is_install_folder_name(c.name), c.ok) << c.name;
}

// The chosen folder is kept only when its last part is the plain base name in any case. "Games"
// gains just the base name, and any other folder gains "Games/<base>". That includes a numbered
// "Calderine-CN-2", so it does not count as already chosen here.
TEST(InstallNames, InstallDirFor) {
    struct Case {
        fs::path chosen, want;
    } cases[] = {
        {"/", "/Games/Calderine-CN"},
        {"/d/Games", "/d/Games/Calderine-CN"},
        {"/d/games/calderine-cn", "/d/games/calderine-cn"},
        {"/d/Games/Calderine-CN-2", "/d/Games/Calderine-CN-2/Games/Calderine-CN"},
        {"/d/Stuff", "/d/Stuff/Games/Calderine-CN"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(install_dir_for(c.chosen), c.want) << c.chosen;
}

TEST_F(Targets, SameDrive) {
    // A path that does not exist still compares with its neighbours on the same drive. An empty
    // path matches only another empty path.
    EXPECT_TRUE(same_drive(t / "a/not/there", t.path()));
    EXPECT_TRUE(same_drive("", ""));
    EXPECT_FALSE(same_drive("", t.path()));
    // This line never fails; it only records success when /dev/shm is on another drive.
    if (fs::exists("/dev/shm") && !same_drive("/dev/shm", t.path())) SUCCEED();
}

TEST(PathWithin, CaseAndNormalForm) {
    // Containment ignores case, including non-ASCII letters, and works by whole components, so
    // "games2" is not inside "games".
    EXPECT_TRUE(path_within("/D/GAMES/calderine-cn", "/d/games/Calderine-CN"));
    EXPECT_TRUE(path_within("/d/Ä/x", "/d/ä"));
    EXPECT_FALSE(path_within("/d/games2", "/d/games"));
    // Missing folders cannot be resolved on disk, so ".." is applied to the text:
    // /no/such/../../x/y gives /x/y.
    EXPECT_EQ(canonicalize_lenient("/no/such/../../x/y"), fs::path("/x/y"));
}

TEST(GameFolders, DecidedOnceWhereTheyComeInAsTheSystemReadsThem) {
    TempDir t;
    const fs::path real = fs::canonical(t.path());
    fs::create_directories(t / "b/sub");
    fs::create_directories(t / "a");
    fs::create_directory_symlink(t / "b/sub", t / "a/link");
    fs::create_directory_symlink(t / "nowhere", t / "a/dangling");
    t.write("a/file", "x");
    struct Case {
        std::string given;
        // A row with no wanted path expects refusal from both entry points.
        std::optional<fs::path> want; // none: refused
    } cases[] = {
        // Without "..", the spelling stays (a link too), in normal form.
        {(t / "a/./link//Games/Calderine-CN/").string(), t / "a/link/Games/Calderine-CN"},
        // A ".." goes up from where the link leads, as the game's own lookup does.
        {(t / "a/link/../Games/Calderine-CN").string(), real / "b/Games/Calderine-CN"},
        {(t / "a/no-such/../Games/Calderine-CN").string(), t / "a/Games/Calderine-CN"}, // made later: a real folder
        {"/../../Games/Calderine-CN", "/Games/Calderine-CN"},                           // nothing lies above the root
        {"a/../../Calderine-CN", "../Calderine-CN"}, // relative stays so: the checks refuse it
        {(t / "a/dangling/../Games/Calderine-CN").string(), std::nullopt},
        {(t / "a/file/../Games/Calderine-CN").string(), std::nullopt},
        // The system reads only the text before a NUL, whatever the rest says.
        {(t / "a/link").string() + '\0' + "/../Games/Calderine-CN", std::nullopt},
        {std::string("Games") + '\0' + "/../Calderine-CN", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto from_page = GameFolder::from_page(c.given);
        const auto resolved = GameFolder::resolve(c.given);
        // For refused rows, from_page must fail with FORBIDDEN_DIR, and resolve must fail as well.
        if (!c.want) {
            ASSERT_FALSE(from_page) << c.given;
            EXPECT_EQ(from_page.error().code(), "FORBIDDEN_DIR") << c.given;
            EXPECT_FALSE(resolved) << c.given;
            continue;
        }
        ASSERT_TRUE(from_page) << c.given;
        EXPECT_EQ(from_page->path(), *c.want) << c.given;
        ASSERT_TRUE(resolved) << c.given;
        // Every accepted spelling must give the same GameFolder through both entry points.
        EXPECT_EQ(*resolved, *from_page) << c.given;
    }
    // join settles both sides, dropping "./", doubled slashes and the trailing slash, before
    // combining them.
    EXPECT_EQ(GameFolder("/d/./Games/").join("MarrowgateGame//Content/x.pak"),
              fs::path("/d/Games/MarrowgateGame/Content/x.pak"));
}

TEST(GameFolders, APageTextWithANulIsRefusedAndShown) {
    // The system would read a shorter path than the one checked.
    auto folder = GameFolder::from_page(std::string("/d/Games\0/../../etc", 19));
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().code(), "FORBIDDEN_DIR");
    // The error shows the NUL as a visible backslash-zero, so the whole text checked is printed.
    EXPECT_EQ(folder.error().path, "/d/Games\\0/../../etc");
}

// A marker's source with a NUL: the system reads only the text before it, so
// a check made on the whole text would act on another folder. Every reader of
// either marker takes such a source for none, as in a folder adopted in
// place: the start deletes nothing for it, and no move takes the folder it
// marks for a copy of the folder before the NUL. The rest of the record stays.
TEST_F(Targets, AMarkerSourceWithANulNamesNoFolder) {
    const fs::path src = t / "Games/Calderine-CN";
    make_game(src);
    mark_managed(t, "Games/Calderine-CN");
    // The start finishes the delete of `<source>.quillane-deleting`: its name
    // passes the check as spelt, and the system reads the empty folder.
    const fs::path empty = t / "empty-folder", game = t / "game";
    fs::create_directories(empty);
    bm::test::make_managed_install(game);
    // The managed record names the empty folder followed by a NUL. The rows expect it to be read
    // as no source at all, so the start must leave that folder in place.
    t.write(
        "game/.quillane-managed",
        nlohmann::json{{"source", empty.string() + '\0'}, {"completed_at", 7}, {"launcher_version", "0.1.0"}}.dump());
    // The text names Elsewhere, the system reads the source.
    const fs::path spelt_elsewhere = src.string() + '\0' + "/../Elsewhere";
    // The finished copy and the copy marker both name a source whose text before the NUL is src,
    // while the whole text points at Elsewhere.
    bm::test::make_finished_copy(spelt_elsewhere, t / "finished");
    t.write("copying/.quillane-copying", *copy_marker_json(spelt_elsewhere, 1));
    t.write("copying-plain/.quillane-copying", *copy_marker_json(src.string() + '\0', 1));

    const std::string foreign = "TARGET_FOREIGN: 这个位置已经有别的文件，请换一个位置";
    const struct {
        const char* reader;
        std::function<std::string()> run;
        std::string want;
    } rows[] = {
        {"the start",
         [&] {
             // The start is run on `game` with no other hints. The row checks both that the game
             // is still found and that the empty folder survives.
             const auto r = resolve_game_dir(game, std::nullopt, "", {});
             return fmt::format("{}, the empty folder {}",
                                std::holds_alternative<GameDirFound>(r) ? "found" : "not found",
                                fs::is_directory(empty) ? "kept" : "deleted");
         },
         "found, the empty folder kept"},
        {"the record",
         [&] {
             const auto info = read_managed_info(game);
             if (!info) return std::string("unreadable");
             return fmt::format("source {}, completed at {}", info->source ? "named" : "none", info->completed_at);
         },
         "source none, completed at 7"},
        {"a finished copy", [&] { return is_finished_copy_of(GameFolder(t / "finished"), src) ? "yes" : "no"; }, "no"},
        {"a move onto the finished copy",
         [&] { return verdict_text(check_move_target(GameFolder(src), GameFolder(t / "finished"))); }, foreign},
        {"a move onto the copy under way",
         [&] { return verdict_text(check_move_target(GameFolder(src), GameFolder(t / "copying"))); }, foreign},
        {"a move onto the copy under way, NUL last",
         [&] { return verdict_text(check_move_target(GameFolder(src), GameFolder(t / "copying-plain"))); }, foreign},
    };
    // Each row runs one reader of these markers, and the reader's name is printed if its result
    // differs.
    for (const auto& r : rows)
        EXPECT_EQ(r.run(), r.want) << r.reader;
}

} // namespace

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "folders/discovery.hpp"
#include "folders/move.hpp"
#include "platform/fs.hpp"
#include "services/settings.hpp"
#include "support/fs_faults.hpp"
#include "support/game_tree.hpp"
#include "support/http_server.hpp" // wait_until
#include "support/log_lines.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace bm;
using bm::test::FaultPlan;
using bm::test::TempDir;
using bm::test::write_bytes;

namespace {

// A move carries the launcher's own folder along with the game.
void make_install(const fs::path& dir) {
    bm::test::make_managed_install(dir);
    write_bytes(dir / ".quillane/verify-cache.json", 20, 3);
}

std::string text(const Result<MoveOutcome>& r) {
    return r ? std::string(move_outcome_name(*r)) : error_to_ui_string(r.error());
}

class Move : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("QUILLANE_TESTS_ALLOW_TEMP", "1", 1);
        opts.skip_running_check = true;
        opts.free_override = 1ULL << 50;
    }
    TempDir t;
    CopyOptions opts;
    std::atomic<bool> cancel{false};
    int reports = 0;
    CopyProgressFn count = [this](const CopyProgress&) { ++reports; };
    // The data folder's files: what the launcher remembers and the move's note.
    fs::path settings = t / "data/settings.json";
    fs::path pending = t / "data" / std::string(kPendingMoveFile);
    MoveRecordFn save_settings_at = [this](const fs::path& dir) { return save_settings({.game_dir = dir}, settings); };
    // The next start's settle, with the game folder settings.json names.
    PendingMoveOutcome settle(const MoveRecordFn& record) {
        return settle_pending_move(pending, load_settings(settings).game_dir, record);
    }
};

// Moves that cannot rename: the installation on /dev/shm, the target in
// the test's folder.
class CrossMove : public Move {
  protected:
    void SetUp() override {
        Move::SetUp();
        if (shm.path.empty() || same_drive(shm.path, t.path())) GTEST_SKIP() << "no second filesystem";
        make_install(from);
    }
    test::ShmDir shm;
    fs::path from = shm.path / "Calderine-CN";
    fs::path to = t / "Games/Calderine-CN";
};

TEST_F(Move, MoveWithinOneFilesystemRenames) {
    const fs::path from = t / "Games/Calderine-CN";
    make_install(from);
    const fs::path to = t / "Games2/Calderine-CN";
    EXPECT_EQ(text(move_game_dir(GameFolder(from), GameFolder(to), opts, count, cancel, save_settings_at, pending)),
              "renamed");
    EXPECT_EQ(reports, 0);
    EXPECT_EQ(load_settings(settings).game_dir, to);
    EXPECT_FALSE(fs::exists(pending)) << "the note goes once the new place is recorded";
    EXPECT_FALSE(fs::exists(from));
    EXPECT_TRUE(fs::is_regular_file(to / ".quillane-managed"));
    EXPECT_TRUE(fs::is_regular_file(to / ".quillane/verify-cache.json"));

    // An existing empty folder is replaced by the rename.
    fs::create_directories(t / "Games3/Calderine-CN");
    EXPECT_EQ(text(move_game_dir(GameFolder(to), GameFolder(t / "Games3/Calderine-CN"), opts, count, cancel)),
              "renamed");
}

TEST_F(Move, RenamedFolderGoesBackWhenItsNewPlaceCannotBeRecorded) {
    const fs::path from = t / "Games/Calderine-CN", to = t / "Games2/Calderine-CN";
    make_install(from);
    const MoveRecordFn refuse = [&](const fs::path&) -> Status {
        EXPECT_TRUE(fs::exists(to)) << "recorded after the rename";
        EXPECT_TRUE(fs::is_regular_file(pending)) << "with the note on disk";
        return fail(CoreError::io("settings not written"));
    };
    EXPECT_EQ(text(move_game_dir(GameFolder(from), GameFolder(to), opts, count, cancel, refuse, pending)),
              "io: settings not written");
    // The launcher still names the old place, and the game is there.
    EXPECT_TRUE(is_managed_game_dir(from));
    EXPECT_TRUE(fs::is_regular_file(from / ".quillane/verify-cache.json"));
    EXPECT_FALSE(fs::exists(to));
    EXPECT_FALSE(fs::exists(pending));
}

TEST_F(Move, MoveWhoseNoteCannotBeWrittenChangesNothing) {
    const fs::path from = t / "Games/Calderine-CN", to = t / "Games2/Calderine-CN";
    make_install(from);
    int records = 0;
    const MoveRecordFn note = [&](const fs::path&) -> Status {
        ++records;
        return {};
    };
    struct Row {
        const char* what;
        platform::FsOp op;
        fs::path at;
    } rows[] = {
        {"the note's file", platform::FsOp::Write, platform::tmp_sibling(pending)},
        {"the data folder's entries", platform::FsOp::Sync, pending.parent_path()},
    };
    for (const auto& r : rows) {
        bm::test::FsFaults faults(
            [&](platform::FsOp op, const fs::path& p) { return op == r.op && p == r.at ? ENOSPC : 0; });
        const std::string got =
            text(move_game_dir(GameFolder(from), GameFolder(to), opts, count, cancel, note, pending));
        EXPECT_TRUE(got.starts_with("io: No space left on device")) << r.what << ": " << got;
        EXPECT_TRUE(is_managed_game_dir(from)) << r.what;
        EXPECT_FALSE(fs::exists(to)) << r.what;
        EXPECT_FALSE(fs::exists(pending)) << r.what;
    }
    EXPECT_EQ(records, 0);
}

TEST_F(CrossMove, MoveAcrossFilesystemsCopiesThenDeletes) {
    const std::string want = bm::test::sha256_of(from / "MarrowgateGame/Content/Paks/a.pak");
    EXPECT_EQ(text(move_game_dir(GameFolder(from), GameFolder(to), opts, count, cancel, save_settings_at, pending)),
              "copied");
    EXPECT_GT(reports, 0);
    EXPECT_FALSE(fs::exists(from));
    EXPECT_EQ(load_settings(settings).game_dir, to);
    EXPECT_FALSE(fs::exists(pending));
    EXPECT_EQ(bm::test::sha256_of(to / "MarrowgateGame/Content/Paks/a.pak"), want);
    EXPECT_TRUE(fs::is_regular_file(to / ".quillane-managed"));
    EXPECT_FALSE(fs::exists(to / ".quillane-copying"));
}

TEST_F(CrossMove, OldFolderThatCannotBeDeletedIsLeft) {
    {
        FaultPlan busy(platform::FsOp::Remove, "b.dll", 1, EBUSY);
        EXPECT_EQ(text(move_game_dir(GameFolder(from), GameFolder(to), opts, count, cancel)), "copied_old_left");
    }
    // What is left is no second installation of the launcher's, and nothing is lost.
    EXPECT_FALSE(fs::exists(from / ".quillane-managed"));
    EXPECT_TRUE(fs::exists(from / "Engine/b.dll"));
    EXPECT_TRUE(fs::is_regular_file(to / ".quillane-managed"));
    EXPECT_FALSE(is_managed_game_dir(from));
    EXPECT_EQ(discover_game_dirs({shm.path}), std::vector<fs::path>{from}); // offered as a copy source at most
}

TEST_F(CrossMove, MoveByCopyKeepsSetAsideFilesAndLeavesWhatTheCopyLeftOut) {
    // Each row adds files a copy leaves out; the player's set-aside paks and
    // DLLs are there in every row and must arrive in the new folder.
    struct Row {
        const char* name;
        std::vector<std::string> left_out;
        std::string want;
    } rows[] = {
        {"only copies and the launcher's files", {}, "copied"},
        {"crash dump", {"MarrowgateGame/Saved/Crashes/c1/dump.dmp"}, "copied_old_left"},
        {"game log", {"MarrowgateGame/Saved/Logs/Game.log"}, "copied_old_left"},
        {"temporary file", {"Engine/shader.tmp"}, "copied_old_left"},
    };
    const std::vector<std::string> set_aside{".quillane/removed-paks/MarrowgateGame/Content/Paks/mod.pak",
                                             ".quillane/removed-dlls/MarrowgateGame/Binaries/Win64/dinput8.dll"};
    int n = 0;
    for (const auto& row : rows) {
        from = shm.path / ("Calderine-CN-" + std::to_string(++n));
        to = t / ("Games" + std::to_string(n)) / "Calderine-CN";
        make_install(from);
        std::vector<std::string> digests;
        for (const auto& rel : set_aside) {
            write_bytes(from / rel, 4000, digests.size() + 7);
            digests.push_back(bm::test::sha256_of(from / rel));
        }
        for (const auto& rel : row.left_out)
            write_bytes(from / rel, 100, 8);
        EXPECT_EQ(text(move_game_dir(GameFolder(from), GameFolder(to), opts, count, cancel)), row.want) << row.name;
        for (std::size_t i = 0; i < set_aside.size(); ++i)
            EXPECT_EQ(bm::test::sha256_of(to / set_aside[i]), digests[i]) << row.name << " " << set_aside[i];
        const bool left = row.want == "copied_old_left";
        EXPECT_EQ(fs::exists(from), left) << row.name;
        EXPECT_FALSE(fs::exists(from / ".quillane-managed")) << row.name;
        for (const auto& rel : row.left_out)
            EXPECT_TRUE(fs::is_regular_file(from / rel)) << row.name << " " << rel;
        EXPECT_TRUE(fs::is_regular_file(to / ".quillane-managed")) << row.name;
    }
}

TEST_F(CrossMove, MoveResumesAnInterruptedCopyOfTheSameSource) {
    {
        FaultPlan fail_dll(platform::FsOp::Write, "b.dll", 1, EIO);
        const auto r = move_game_dir(GameFolder(from), GameFolder(to), opts, count, cancel);
        EXPECT_EQ(text(r), "COPY_FAILED: 复制 Engine/b.dll 失败：io: Input/output error (" +
                               (to / "Engine/b.dll").string() + ".quillane-part)");
    }
    EXPECT_TRUE(fs::exists(from / "Engine/b.dll")); // the old folder is untouched
    EXPECT_TRUE(fs::is_regular_file(to / ".quillane-copying"));
    EXPECT_EQ(text(move_game_dir(GameFolder(from), GameFolder(to), opts, count, cancel)), "copied");
    EXPECT_FALSE(fs::exists(from));
}

int files_in(const fs::path& dir) {
    int n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        n += it->is_regular_file(ec);
    return n;
}

// Runs the move in a child process (settings.json at `settings` when given)
// and kills it once its delete of the old folder is under way.
void kill_move_during_delete(const fs::path& from, const fs::path& to, const fs::path& settings = {}) {
    for (int i = 0; i < 40; ++i)
        write_bytes(from / ("MarrowgateGame/Content/Paks/f" + std::to_string(i) + ".pak"), 1000, i);
    const fs::path aside = deleting_name(from);
    const int total = files_in(from);
    const std::string child = std::string(BM_TEST_BINARY_DIR) + "/tests/clone_copy_child";
    std::string a0 = child, mode = "move", a1 = from.string(), a2 = to.string(), a3 = settings.string();
    char* argv[] = {a0.data(), mode.data(), a1.data(), a2.data(), settings.empty() ? nullptr : a3.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, child.c_str(), nullptr, nullptr, argv, environ), 0);
    const bool deleting = bm::test::wait_until([&] { return fs::exists(aside) && files_in(aside) <= total - 5; });
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(deleting);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child finished before it was killed";
}

// Runs the move in a child process that stops where it would record the
// new folder, after its rename, and kills it there.
void kill_move_before_its_record(const fs::path& from, const fs::path& to, const fs::path& pending) {
    const std::string child = std::string(BM_TEST_BINARY_DIR) + "/tests/clone_copy_child";
    std::string a0 = child, mode = "move-held", a1 = from.string(), a2 = to.string(), a3 = pending.string();
    char* argv[] = {a0.data(), mode.data(), a1.data(), a2.data(), a3.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, child.c_str(), nullptr, nullptr, argv, environ), 0);
    const bool renamed = bm::test::wait_until([&] { return !fs::exists(from) && fs::exists(to); });
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(renamed);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child finished before it was killed";
}

// The note a move leaves, as a kill leaves it.
void write_note(const fs::path& pending, const fs::path& from, const fs::path& to) {
    fs::create_directories(pending.parent_path());
    std::ofstream(pending) << nlohmann::json{{"from", from.string()}, {"to", to.string()}}.dump();
}

TEST_F(Move, MoveKilledBetweenItsRenameAndItsRecordIsFinishedByTheNextStart) {
    // Neither folder lies under a search root: only settings.json knows where the game is.
    const fs::path from = t / "Games/Calderine-CN", to = t / "Games2/Calderine-CN";
    make_install(from);
    ASSERT_TRUE(save_settings({.game_dir = from}, settings));
    ASSERT_NO_FATAL_FAILURE(kill_move_before_its_record(from, to, pending));
    ASSERT_EQ(load_settings(settings).game_dir, from);
    ASSERT_TRUE(fs::is_regular_file(pending));

    EXPECT_EQ(settle(save_settings_at), PendingMoveOutcome::Finished);
    const auto resolved = resolve_game_dir(load_settings(settings).game_dir, std::nullopt, {}, {});
    ASSERT_TRUE(std::holds_alternative<GameDirFound>(resolved));
    EXPECT_EQ(std::get<GameDirFound>(resolved).dir, to);
    EXPECT_TRUE(fs::is_regular_file(to / ".quillane/verify-cache.json"));
    EXPECT_FALSE(fs::exists(pending));
    EXPECT_EQ(settle(save_settings_at), PendingMoveOutcome::None);
}

// A finished copy of `from` at `to`, as the copy engine marks it.
void make_copy_of(const fs::path& from, const fs::path& to) {
    bm::test::make_finished_copy(from, to);
    write_bytes(to / ".quillane/verify-cache.json", 20, 3);
}

TEST_F(Move, NextStartFinishesAMoveThatArrivedAndKeepsTheOldPlaceOtherwise) {
    // Each row is what a kill or power cut left of a move from `from` to
    // `to`, with the note on disk and settings.json naming `from`, or `to`
    // when the move had recorded it.
    enum class Old { Whole, Gone, Unmarked };
    struct Row {
        const char* what;
        std::function<void(const fs::path& from, const fs::path& to)> leave;
        bool recorded;
        PendingMoveOutcome want;
        bool at_new_place;
        Old old;
        const char* logged; // after "pending move <from> -> <to>: "
    } rows[] = {
        {"renamed", [](const fs::path&, const fs::path& to) { make_install(to); }, false, PendingMoveOutcome::Finished,
         true, Old::Gone, "finished"},
        {"not yet renamed", [](const fs::path& from, const fs::path&) { make_install(from); }, false,
         PendingMoveOutcome::RolledBack, false, Old::Whole, "the folder is not at its new place, the note is dropped"},
        {"copy cut short",
         [](const fs::path& from, const fs::path& to) {
             make_install(from);
             write_bytes(to / "Engine/b.dll", 5000, 2);
             write_bytes(to / ".quillane-copying", 10, 0);
         },
         false, PendingMoveOutcome::RolledBack, false, Old::Whole,
         "the folder is not at its new place, the note is dropped"},
        {"copied, the old folder's delete begun",
         [](const fs::path& from, const fs::path& to) {
             make_copy_of(from, to);
             make_install(deleting_name(from));
         },
         false, PendingMoveOutcome::Finished, true, Old::Gone, "finished"},
        // The old folder is dealt with as the move would have.
        {"copied and recorded, the old folder not yet deleted",
         [](const fs::path& from, const fs::path& to) {
             make_install(from);
             make_copy_of(from, to);
         },
         true, PendingMoveOutcome::Finished, true, Old::Gone, "finished, the old folder deleted"},
        {"copied and recorded, a crash dump in the old folder",
         [](const fs::path& from, const fs::path& to) {
             make_install(from);
             write_bytes(from / "MarrowgateGame/Saved/Crashes/dump.dmp", 100, 5);
             make_copy_of(from, to);
         },
         true, PendingMoveOutcome::Finished, true, Old::Unmarked,
         "finished, the old folder left in place without its marker"},
    };
    int n = 0;
    for (const auto& r : rows) {
        const fs::path base = t / std::to_string(++n);
        const fs::path from = base / "Games/Calderine-CN", to = base / "Games2/Calderine-CN";
        r.leave(from, to);
        ASSERT_TRUE(save_settings({.game_dir = r.recorded ? to : from}, settings));
        write_note(pending, from, to);
        EXPECT_EQ(settle(save_settings_at), r.want) << r.what;
        EXPECT_EQ(load_settings(settings).game_dir, r.at_new_place ? to : from) << r.what;
        EXPECT_FALSE(fs::exists(pending)) << r.what;
        EXPECT_TRUE(is_managed_game_dir(r.at_new_place ? to : from)) << r.what;
        EXPECT_EQ(fs::exists(from), r.old != Old::Gone) << r.what;
        const std::string line = "pending move " + from.string() + " -> " + to.string() + ": " + r.logged;
        EXPECT_EQ(test::logged_lines_with(line), std::vector{line}) << r.what;
        if (r.old == Old::Unmarked) {
            EXPECT_FALSE(fs::exists(from / ".quillane-managed")) << r.what;
            EXPECT_TRUE(fs::is_regular_file(from / "MarrowgateGame/Saved/Crashes/dump.dmp")) << r.what;
        }
    }
}

// The note's folders are read as the system reads them, like a folder from
// any other way in: an old place named through a link and a ".." is the one
// the game left, not the other installation its spelling names.
TEST_F(Move, NoteNamingTheOldPlaceThroughALinkIsReadAsTheSystemReadsIt) {
    const fs::path other = t / "a/Games/Calderine-CN", to = t / "new/Games/Calderine-CN";
    make_install(other); // what dropping the ".." by its spelling names
    make_install(to);    // the game, renamed from b/Games/Calderine-CN
    fs::create_directories(t / "b/sub");
    fs::create_directory_symlink(t / "b/sub", t / "a/link");
    const fs::path from = t / "a/link/../Games/Calderine-CN";
    ASSERT_TRUE(save_settings({.game_dir = from}, settings));
    write_note(pending, from, to);
    EXPECT_EQ(settle(save_settings_at), PendingMoveOutcome::Finished);
    EXPECT_EQ(load_settings(settings).game_dir, to);
    EXPECT_TRUE(is_managed_game_dir(other));
}

TEST_F(Move, NoteThatCannotBeSettledWaitsOrIsDropped) {
    const fs::path from = t / "Games/Calderine-CN", to = t / "Games2/Calderine-CN";
    make_install(to);
    ASSERT_TRUE(save_settings({.game_dir = from}, settings));
    write_note(pending, from, to);
    // The new place cannot be recorded: the note waits for the next start.
    const MoveRecordFn refuse = [](const fs::path&) -> Status { return fail(CoreError::io("disk full")); };
    EXPECT_EQ(settle(refuse), PendingMoveOutcome::Kept);
    EXPECT_TRUE(fs::is_regular_file(pending));
    EXPECT_EQ(settle(save_settings_at), PendingMoveOutcome::Finished);
    EXPECT_EQ(load_settings(settings).game_dir, to);

    // A note that is no move record is dropped; what the launcher remembers stays.
    for (const std::string bad : {"{\"from\":1}", "not json", "{\"from\":\"/a\",\"to\":\"/b\"", "\xff\xfe"}) {
        std::ofstream(pending) << bad;
        EXPECT_EQ(settle(save_settings_at), PendingMoveOutcome::RolledBack) << bad;
        EXPECT_FALSE(fs::exists(pending)) << bad;
        EXPECT_EQ(load_settings(settings).game_dir, to) << bad;
    }
}

// A note that cannot be read this time (a disk error, a refused open, no
// descriptor left) may tell of a move the launcher would lose otherwise: it
// waits for the next start, which finishes the move.
TEST_F(Move, NoteThatCannotBeReadWaitsForTheNextStart) {
    const struct {
        platform::FsOp op;
        int err;
    } rows[] = {{platform::FsOp::Open, EACCES}, {platform::FsOp::Open, EMFILE}, {platform::FsOp::Read, EIO}};
    int n = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(std::strerror(r.err));
        const fs::path base = t / std::to_string(++n);
        const fs::path from = base / "Games/Calderine-CN", to = base / "Games2/Calderine-CN";
        make_install(to);
        ASSERT_TRUE(save_settings({.game_dir = from}, settings));
        write_note(pending, from, to);
        {
            const test::FsFaults faults(
                [&](platform::FsOp op, const fs::path& p) { return op == r.op && p == pending ? r.err : 0; });
            EXPECT_EQ(settle(save_settings_at), PendingMoveOutcome::Kept);
        }
        EXPECT_TRUE(fs::is_regular_file(pending));
        EXPECT_EQ(load_settings(settings).game_dir, from);
        EXPECT_EQ(settle(save_settings_at), PendingMoveOutcome::Finished);
        EXPECT_EQ(load_settings(settings).game_dir, to);
    }
}

TEST_F(CrossMove, MoveKilledDuringItsDeleteIsFinishedByTheRetry) {
    const fs::path aside = shm.path / "Calderine-CN.quillane-deleting";
    ASSERT_NO_FATAL_FAILURE(kill_move_during_delete(from, to));

    // What is left no longer looks like the installation: start-up never
    // resolves to it, and discovery does not offer it.
    EXPECT_FALSE(fs::exists(from));
    EXPECT_TRUE(fs::is_regular_file(aside / ".quillane-managed"));
    EXPECT_TRUE(discover_game_dirs({shm.path}).empty());
    EXPECT_FALSE(fs::exists(aside)) << "discovery finishes the delete";

    EXPECT_EQ(text(move_game_dir(GameFolder(from), GameFolder(to), opts, count, cancel)), "copied");
    EXPECT_TRUE(fs::is_regular_file(to / ".quillane-managed"));
    EXPECT_EQ(files_in(to / "MarrowgateGame/Content/Paks"), 41);
}

TEST_F(CrossMove, MoveKilledDuringItsDeleteKeepsTheGameAtItsNewPlace) {
    // Neither folder lies under a search root: only settings.json knows where the game is.
    const fs::path settings = t / "data/settings.json";
    fs::create_directories(settings.parent_path());
    ASSERT_TRUE(save_settings({.game_dir = from}, settings));
    ASSERT_NO_FATAL_FAILURE(kill_move_during_delete(from, to, settings));
    ASSERT_TRUE(fs::exists(deleting_name(from)));

    const auto resolved = resolve_game_dir(load_settings(settings).game_dir, std::nullopt, {}, {});
    ASSERT_TRUE(std::holds_alternative<GameDirFound>(resolved));
    EXPECT_EQ(std::get<GameDirFound>(resolved).dir, to);
    EXPECT_FALSE(fs::exists(deleting_name(from))) << "start-up finishes the delete";
    EXPECT_EQ(files_in(to / "MarrowgateGame/Content/Paks"), 41);
}

TEST_F(CrossMove, MoveRecordsTheNewFolderBeforeTouchingTheOldOne) {
    // A record that fails ends the move with its error and the old folder
    // stays the installation.
    const MoveRecordFn refuse = [&](const fs::path& dir) -> Status {
        EXPECT_EQ(dir, to);
        EXPECT_TRUE(fs::is_regular_file(from / ".quillane-managed"));
        return fail(CoreError::io("settings not written"));
    };
    EXPECT_EQ(text(move_game_dir(GameFolder(from), GameFolder(to), opts, count, cancel, refuse)),
              "io: settings not written");
    EXPECT_TRUE(fs::is_regular_file(from / ".quillane-managed"));
    EXPECT_TRUE(fs::exists(from / "Engine/b.dll"));

    int recorded = 0;
    const MoveRecordFn note = [&](const fs::path&) -> Status {
        ++recorded;
        return {};
    };
    EXPECT_EQ(text(move_game_dir(GameFolder(from), GameFolder(to), opts, count, cancel, note)), "copied");
    EXPECT_EQ(recorded, 1);
}

TEST_F(Move, MoveRefusesWhileTheGameRuns) {
    const fs::path from = t / "Games/Calderine-CN";
    make_install(from);
    const std::string name = "bm-fake-" + std::to_string(::getpid()) + ".exe";
    bm::test::FakeProcess game(t / "bin", name);
    ASSERT_TRUE(bm::test::wait_until([&] { return is_game_running(name); }));
    opts.skip_running_check = false;
    opts.game_exe = name;
    EXPECT_EQ(text(move_game_dir(GameFolder(from), GameFolder(t / "New/Calderine-CN"), opts, count, cancel)),
              "GAME_RUNNING: 请先关闭游戏");
    EXPECT_FALSE(fs::exists(t / "New"));
}

} // namespace

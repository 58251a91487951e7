/*
 * Tests the player's settings file through load_settings, read_settings, save_settings and
 * update_settings. load_settings turns anything unusable into defaults. read_settings returns an
 * error only for a file that exists and cannot be read. A save writes every member and, when it
 * fails, leaves the previous file whole. update_settings applies each change to the last saved
 * state, even across threads.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "base/json.hpp"
#include "platform/fs.hpp"
#include "services/settings.hpp"
#include "support/fs_faults.hpp"
#include "support/temp_dir.hpp"

namespace bm {
namespace {

TEST(PlayerSettings, UnusableFilesReadAsDefault) {
    test::TempDir dir;
    // A null member, a duplicate key, a wrong type, truncated or empty text, a leading invalid
    // byte and a non-object each reject the whole file.
    const std::string bad[] = {
        R"({"game_dir":null})", R"({"game_dir":"/a","game_dir":"/b"})", R"({"game_dir":5})", "{", "", "\xFF\xFE{}",
        R"([1,2,3,4])",
    };
    for (const auto& content : bad) {
        auto s = load_settings(dir.write("settings.json", content));
        EXPECT_FALSE(s.game_dir || s.install_dir || s.settings_dismissed) << content;
    }
    EXPECT_FALSE(load_settings(dir / "missing.json").game_dir);
    // A folder at the file's name reads as defaults, as a missing file does.
    std::filesystem::create_directories(dir / "folder.json");
    EXPECT_FALSE(load_settings(dir / "folder.json").game_dir);
}

// For a caller that must tell a failed read from a first start: only a file
// that is there and could not be read is an error; no file, or one that
// holds no settings record, reads as all absent, as load_settings reads it.
TEST(PlayerSettings, AFileThatIsThereButCannotBeReadIsAnErrorToReadSettings) {
    test::TempDir dir;
    const auto file = dir.write("settings.json", R"({"game_dir":"/g"})");
    const struct {
        platform::FsOp op;
        int err;
    } faults[] = {{platform::FsOp::Open, EACCES}, {platform::FsOp::Read, EIO}};
    for (const auto& f : faults) {
        const test::FsFaults fault(
            [&](platform::FsOp op, const std::filesystem::path& p) { return op == f.op && p == file ? f.err : 0; });
        EXPECT_FALSE(read_settings(file)) << f.err;
        EXPECT_FALSE(load_settings(file).game_dir) << f.err;
    }
    // The fault object ends with each iteration, so here the same file reads normally.
    EXPECT_EQ(read_settings(file).value().game_dir, std::filesystem::path("/g"));
    // Only what the system says is not there is a first start: a link that
    // loops is something there that cannot be read.
    std::filesystem::create_symlink(dir / "loop.json", dir / "loop.json");
    EXPECT_FALSE(read_settings(dir / "loop.json"));

    std::filesystem::create_symlink(dir / "nowhere.json", dir / "link.json");
    dir.write("garbled.json", "\xFF{");
    // A missing file, a dangling link, a garbled file, and a path below a regular file each read
    // as a first start, not an error.
    for (const char* name : {"missing.json", "link.json", "garbled.json", "settings.json/below-a-file.json"}) {
        const auto s = read_settings(dir / name);
        ASSERT_TRUE(s) << name;
        EXPECT_FALSE(s->game_dir || s->install_dir || s->settings_dismissed) << name;
    }
}

TEST(PlayerSettings, SaveWritesEveryMemberAndDropsUnknown) {
    test::TempDir dir;
    const auto path = dir / "data" / "settings.json";
    // "extra" is a member Settings does not know.
    dir.write("data/settings.json", R"({"game_dir":"C:\\Games","extra":1})");
    auto s = load_settings(path);
    ASSERT_EQ(s.game_dir, std::filesystem::path("C:\\Games"));
    s.settings_dismissed = "tok";
    ASSERT_TRUE(save_settings(s, path));
    // Members are written in name order with two-space indentation, absent ones as null; the
    // backslash is escaped and "extra" is gone.
    EXPECT_EQ(test::read_text(path),
              "{\n  \"game_dir\": \"C:\\\\Games\",\n  \"install_dir\": null,\n  \"settings_dismissed\": \"tok\"\n}");
    EXPECT_FALSE(std::filesystem::exists(dir / "data" / "settings.json.tmp"));

    // Missing parent folders are created on save.
    ASSERT_TRUE(save_settings(Settings{}, dir / "new" / "deeper" / "settings.json"));
    EXPECT_TRUE(std::filesystem::exists(dir / "new" / "deeper" / "settings.json"));
}

TEST(PlayerSettings, FailedSaveKeepsThePreviousFile) {
    test::TempDir dir;
    const auto path = dir / "settings.json";
    Settings first;
    first.game_dir = "/games/one";
    ASSERT_TRUE(save_settings(first, path));
    const auto before = test::read_text(path);
    // A save that fails at renaming, writing or syncing must leave the old contents in place.
    for (auto op : {platform::FsOp::Rename, platform::FsOp::Write, platform::FsOp::Sync}) {
        bm::test::FsFaults faults(
            [op](platform::FsOp o, const std::filesystem::path&) { return o == op ? ENOSPC : 0; });
        Settings second;
        second.game_dir = "/games/two";
        auto r = save_settings(second, path);
        faults.clear();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, CoreError::Kind::Io);
        EXPECT_EQ(test::read_text(path), before);
    }
    Settings invalid;
    // A path byte that is not valid UTF-8 cannot go into JSON, so this save fails as a Json error
    // and the old contents stay.
    invalid.game_dir = std::filesystem::path("/games/\xFF");
    auto r = save_settings(invalid, path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CoreError::Kind::Json);
    EXPECT_EQ(test::read_text(path), before);
}

TEST(PlayerSettings, ConcurrentWritersLeaveAParsableFile) {
    test::TempDir dir;
    const auto path = dir / "settings.json";
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                Settings s;
                s.settings_dismissed = "t" + std::to_string(t) + "-" + std::to_string(i);
                ASSERT_TRUE(save_settings(s, path));
            }
        });
    }
    for (auto& th : threads)
        th.join();
    auto text = platform::read_file(path);
    ASSERT_TRUE(text);
    auto s = json::from_text<Settings>(*text);
    ASSERT_TRUE(s) << *text;
    ASSERT_TRUE(s->settings_dismissed);
    // Each thread's last save ends "-49", so the file holds one writer's whole record whichever of
    // them finished last.
    EXPECT_TRUE(s->settings_dismissed->ends_with("-49"));
}

// Every change applies to what the change before it saved, whichever
// thread made it: a count kept in the file by several writers at once loses
// no step (a change read before another's save would save over it).
TEST(PlayerSettings, ChangesMadeAtOnceEachApplyToTheLastSave) {
    test::TempDir dir;
    const auto path = dir / "settings.json";
    // The counter starts at "0", beside a game folder that no update touches.
    ASSERT_TRUE(save_settings({.game_dir = "/games/kept", .settings_dismissed = "0"}, path));
    constexpr int kWriters = 4, kSteps = 25;
    std::vector<std::thread> writers;
    for (int t = 0; t < kWriters; ++t)
        writers.emplace_back([&] {
            for (int i = 0; i < kSteps; ++i)
                ASSERT_TRUE(update_settings(path, [](Settings& s) {
                    // Each call reads the count as last saved and adds one; a step made on a stale
                    // read would show as a shortfall in the total.
                    s.settings_dismissed = std::to_string(std::stoi(s.settings_dismissed.value_or("0")) + 1);
                }));
        });
    for (auto& w : writers)
        w.join();
    const auto settings = load_settings(path);
    // 4 writers times 25 steps gives 100 only when no step is lost.
    EXPECT_EQ(settings.settings_dismissed, std::to_string(kWriters * kSteps));
    EXPECT_EQ(settings.game_dir, std::filesystem::path("/games/kept"));
}

} // namespace
} // namespace bm

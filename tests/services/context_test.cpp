/*
 * Checks the launcher's context sections, a JSON map kept in memory and mirrored to
 * logs/launcher-context.json once logging has a folder. Sections set before init_logging stay in
 * memory, and sections found in an existing file are merged in where memory lacks them. An
 * unreadable file is replaced, and an unusable folder leaves memory as the only copy. The written
 * file must equal the in-memory snapshot, even with several writers at once.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/json.hpp"
#include "services/context.hpp"
#include "services/log.hpp"
#include "support/temp_dir.hpp"

namespace bm {
namespace {

TEST(LauncherContext, MemoryOnlyUntilLoggingOpens) {
    test::TempDir dir;
    set_context("download", {{"a", 1}});
    EXPECT_FALSE(std::filesystem::exists(dir / "logs/launcher-context.json"));
    init_logging(dir / "logs");
    // Opening the log folder writes nothing yet; the file appears with the next set_context.
    EXPECT_FALSE(std::filesystem::exists(dir / "logs/launcher-context.json"));
    set_context("cfpick", nlohmann::json::array());
    set_context("endpoints", nlohmann::json::object());
    // Keys are written in name order with two-space indentation, so "cfpick", set later, comes
    // before "download", set first.
    EXPECT_EQ(test::read_text(dir / "logs/launcher-context.json"),
              "{\n  \"cfpick\": [],\n  \"download\": {\n    \"a\": 1\n  },\n  \"endpoints\": {}\n}");
    EXPECT_FALSE(std::filesystem::exists(dir / "logs/launcher-context.json.tmp"));
}

TEST(LauncherContext, RestoresSectionsMemoryLacks) {
    test::TempDir dir;
    dir.write("logs/launcher-context.json", R"({"runtime":{"ok":true},"relay":"old"})");
    set_context("relay", "new");
    init_logging(dir / "logs");
    auto snap = context_snapshot();
    // Where memory and the file both hold a section, memory's value wins; the file only fills
    // gaps.
    EXPECT_EQ(snap["relay"], "new");
    EXPECT_EQ(snap["runtime"]["ok"], true);
}

TEST(LauncherContext, IgnoresAndReplacesAnUnusableFile) {
    // A non-object, unparsable text, and an object followed by trailing text are each discarded
    // whole.
    for (const char* content : {"[1,2]", "not json", "{\"a\":1} trailing"}) {
        test::TempDir dir;
        dir.write("logs/launcher-context.json", content);
        init_logging(dir / "logs");
        set_context("z", 1);
        auto text = test::read_text(dir / "logs/launcher-context.json");
        auto parsed = json::parse(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ((*parsed)["z"], 1);
    }
}

TEST(LauncherContext, UnopenableLogKeepsEverythingInMemory) {
    test::TempDir dir;
    dir.write("logs", "a file where the folder should be");
    init_logging(dir / "logs");
    set_context("game_exit", {{"code", 3}});
    EXPECT_EQ(context_snapshot()["game_exit"]["code"], 3);
}

TEST(LauncherContext, ConcurrentWritersLeaveTheNewestMap) {
    test::TempDir dir;
    init_logging(dir / "logs");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 40; ++i)
                set_context("s" + std::to_string(t), i);
        });
    }
    for (auto& th : threads)
        th.join();
    auto parsed = json::parse(test::read_text(dir / "logs/launcher-context.json"));
    ASSERT_TRUE(parsed);
    // Whichever writer saved last, the file matches the final map.
    EXPECT_EQ(*parsed, context_snapshot());
    for (int t = 0; t < 8; ++t)
        EXPECT_EQ((*parsed)["s" + std::to_string(t)], 39);
}

} // namespace
} // namespace bm

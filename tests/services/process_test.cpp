#include "services/process.hpp"

#include <gtest/gtest.h>

#include "support/fresh_process.hpp"
#include "support/temp_dir.hpp"

namespace bm {
namespace {

// Everything a run keeps is the context's: a new one starts empty, and the
// one it replaced keeps what it had for whoever still holds it.
TEST(ProcessContext, ANewContextStartsEmptyAndTheOldOneKeepsItsOwn) {
    test::TempDir dir;
    const auto first = process_context();
    init_logging(dir / "logs");
    log_line("first run");
    set_context("download", {{"a", 1}});
    first->identity.set_launcher_version("26.1115.1");
    first->identity.set_game_sync("ok");
    first->runtime_install_ran = true;
    first->set_primary_screen_size(platform::ScreenSize{1920, 1080});

    test::fresh_process_context();
    const auto second = process_context();
    ASSERT_NE(second, first);
    EXPECT_TRUE(log_tail(kLogRingLines).empty());
    EXPECT_TRUE(log_dir().empty());
    EXPECT_EQ(context_snapshot(), nlohmann::json::object());
    EXPECT_EQ(second->identity.client().version, "unknown");
    EXPECT_NE(second->identity.client().instance, first->identity.client().instance);
    EXPECT_FALSE(second->identity.game().sync);
    EXPECT_FALSE(second->runtime_install_ran);
    EXPECT_FALSE(second->primary_screen_size());

    // The new context writes nothing into the old one's folder.
    log_line("second run");
    set_context("relay", "x");
    const auto old_lines = first->log.tail(kLogRingLines);
    ASSERT_EQ(old_lines.size(), 1u);
    EXPECT_TRUE(old_lines[0].ends_with("] first run")) << old_lines[0];
    EXPECT_EQ(first->sections.snapshot(), nlohmann::json({{"download", {{"a", 1}}}}));
    EXPECT_EQ(test::read_text(dir / "logs/launcher-context.json"), "{\n  \"download\": {\n    \"a\": 1\n  }\n}");
    EXPECT_EQ(first->identity.client().version, "26.1115.1");
}

} // namespace
} // namespace bm

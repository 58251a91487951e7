// A window's close ends its page's processes before App::run returns, and
// leaves nothing behind that keeps the same process from opening another
// window: a page process still starting at the close (on a machine too busy
// to run it) is waited for, never ended before WebKit has heard from it.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <future>
#include <string_view>
#include <vector>

#include "platform/processes.hpp"
#include "support/log_lines.hpp"
#include "support/scoped_env.hpp"
#include "support/shell_harness.hpp"

namespace bm {
namespace {

constexpr const char* kPage = "<!doctype html><html><body>page</body></html>";
constexpr std::array<std::string_view, 1> kWebProcess{"WebKitWebProcess"};
constexpr std::string_view kStillStarting = "was still starting";

TEST(PageEnd, AProcessStillStartingAtTheCloseIsWaitedForAndTheNextWindowOpens) {
    test::TempDir dir;
    test::use_private_dirs(dir);
    test::AssetTable assets;
    assets.add("/index.html", kPage);
    const auto release = dir / "release";
    const std::size_t said_before = test::logged_lines_with(kStillStarting).size();
    std::vector<int> held;
    std::future<bool> waited_for;
    {
        // The page's process stands still before its first step, telling
        // WebKit its id, until it is released.
        const auto hold = std::filesystem::path(BM_TEST_BINARY_DIR) / "tests" / "bm_page_start_hold.so";
        test::ScopedEnv preload("LD_PRELOAD", hold.c_str());
        test::ScopedEnv released_by("BM_TEST_PAGE_START_HOLD", release.c_str());
        shell::Builder builder;
        const int code = test::run_shell(builder, test::test_config(assets.span()), [&](shell::AppHandle&) {
            ASSERT_TRUE(test::wait_until([&] {
                held = platform::ChildProcesses::named(kWebProcess).running();
                return !held.empty();
            }));
            EXPECT_GT(platform::sockets_receiving_credentials(), 0u) << "WebKit waits to hear from it";
            // Released once the close has waited past its first limit, when
            // it would otherwise have been ended.
            waited_for = std::async(std::launch::async, [&] {
                const bool said =
                    test::wait_until([&] { return test::logged_lines_with(kStillStarting).size() > said_before; });
                dir.write("release", "");
                return said;
            });
        });
        EXPECT_EQ(code, 0);
    }
    ASSERT_FALSE(held.empty());
    ASSERT_TRUE(waited_for.valid());
    EXPECT_TRUE(waited_for.get()) << "the close did not wait for the process still starting";
    EXPECT_TRUE(platform::ChildProcesses::named(shell::kPageProcesses).running().empty())
        << "page processes outlived the window";

    // The same process opens the next window, whose page loads.
    shell::Builder next;
    const int code = test::run_shell(next, test::test_config(assets.span()), [&](shell::AppHandle& app) {
        EXPECT_TRUE(test::wait_page(app, "return document.readyState === 'complete';"));
    });
    EXPECT_EQ(code, 0);
}

} // namespace
} // namespace bm

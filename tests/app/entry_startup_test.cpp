#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/version.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace bm {
namespace {

// The built launcher, started with a valid launcher.json beside it, runs the
// start-up hook once its window's loop runs: it logs its start line with the
// version and chooses the configured server.
TEST(ProcessEntry, GoodConfigRunsTheStartupHook) {
    if (!platform::env("DISPLAY")) GTEST_SKIP() << "needs a display (the test command runs under xvfb-run)";
    test::HttpServer server;
    server.reply("/launcher/api/ping", 200, R"({"e":"NONE","d":"pong"})");
    test::TempDir dir;
    const auto exe = dir / "brightmere";
    std::filesystem::copy_file(std::filesystem::path(BM_TEST_BINARY_DIR) / "brightmere", exe);
    dir.write("launcher.json", R"({"server":")" + server.base() + R"("})");
    auto child = platform::spawn_process(
        {exe, {}, {{"XDG_DATA_HOME", (dir / "data").string()}, {"XDG_RUNTIME_DIR", dir.path().string()}}, {}});
    ASSERT_TRUE(child) << child.error().display();
    const auto log = dir / "data/cn.brightmere.launcher/logs/launcher.log";
    const bool chose = test::wait_until(
        [&] { return test::read_text(log).find("endpoints: chose") != std::string::npos; }, std::chrono::seconds(30));
    (void)child->kill();
    (void)child->wait();
    ASSERT_TRUE(chose) << test::read_text(log);
    const auto text = test::read_text(log);
    EXPECT_NE(text.find(fmt::format("launcher {} start (instance ", kLauncherVersion)), std::string::npos) << text;
    EXPECT_NE(text.find("server " + server.host() + ":" + std::to_string(server.port())), std::string::npos) << text;
    EXPECT_GE(server.request_count("/launcher/api/ping"), 1u);
}

} // namespace
} // namespace bm

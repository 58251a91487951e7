// A launcher started with no session bus in its environment, as from a bare
// terminal or a desktop without one: it starts no bus of its own, nor the
// keyring or accessibility services such a bus would bring, the login holds
// for the run with the page's word that it is not remembered, and once the
// window is closed no process of that player is left.
#include <gtest/gtest.h>

#include <csignal>

#include <fmt/format.h>

#include "support/command_harness.hpp"
#include "support/http_server.hpp"
#include "support/live_processes.hpp"
#include "support/temp_dir.hpp"

namespace bm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using test::processes_with_env;

TEST(WithoutASessionBus, TheLoginHoldsForTheRunAndNothingOutlivesTheWindow) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    const fs::path driven = fs::path(BM_TEST_BINARY_DIR) / "tests" / "brightmere_driven";
    if (!fs::exists(driven)) GTEST_SKIP() << "the launcher with its page driver is built with -DBM_TEST_HOOKS=ON";

    test::HttpServer server;
    test::serve_sign_in(server, "tok-7");

    test::TempDir dir;
    fs::create_directories(dir / "bin");
    fs::copy_file(driven, dir / "bin" / "brightmere_driven");
    dir.write("bin/launcher.json", R"({"server":")" + server.base() + R"("})");
    fs::create_directories(dir / "home");
    const std::string home = (dir / "home").string();

    // What a player's bare session gives: a display, and no bus, runtime
    // folder or settings of the tests' own.
    std::vector<std::string> argv{"/usr/bin/env", "-i", "PATH=/usr/bin:/bin", "HOME=" + home,
                                  std::string("DISPLAY=") + display};
    if (const char* xauth = std::getenv("XAUTHORITY")) argv.push_back(std::string("XAUTHORITY=") + xauth);
    argv.push_back((dir / "bin" / "brightmere_driven").string());
    test::CommandHost app(argv, {});
    ASSERT_TRUE(app.ready(60s));
    const auto js = [&](const std::string& body) {
        const auto r = app.call("eval", {{"body", body}}, 40s);
        return r.value("ok", false) ? r["value"] : json{{"driver_error", r}};
    };
    const auto holds = [&](const std::string& condition) {
        return test::wait_until([&] { return js("return !!(" + condition + ");") == true; }, 60s);
    };

    ASSERT_TRUE(holds("document.body.classList.contains('v-login')"));
    EXPECT_EQ(js("const i = document.getElementById('kk-code'); i.value = 'ABCD2345'; "
                 "i.dispatchEvent(new Event('input', {bubbles: true})); return true;"),
              true);
    ASSERT_TRUE(holds("!document.getElementById('kk-go').disabled"));
    EXPECT_EQ(js("document.getElementById('kk-go').click(); return true;"), true);
    ASSERT_TRUE(holds("document.body.classList.contains('v-main')"));
    EXPECT_TRUE(holds("document.getElementById('toast').textContent.includes('下次启动需要重新登录')"))
        << "the page says the login is kept for this run only";
    EXPECT_EQ(server.request_count("/auth/kook-bot/redeem"), 1u);

    app.send({{"id", app.next_id()},
              {"cmd", "eval"},
              {"args", {{"body", "document.getElementById('close').click(); return true;"}}}});
    EXPECT_EQ(app.finish(30s), 0);

    const std::string mark = "HOME=" + home;
    test::wait_until([&] { return processes_with_env(mark).empty(); }, 10s);
    const auto left = processes_with_env(mark);
    std::string names;
    for (const auto& [pid, cmd] : left)
        names += fmt::format("\n  {} {}", pid, cmd);
    EXPECT_TRUE(left.empty()) << "outlived the launcher:" << names;
    for (const auto& [pid, cmd] : left)
        ::kill(pid, SIGTERM);

    const auto log = test::read_text(dir / "home" / ".local/share/cn.brightmere.launcher/logs/launcher.log");
    EXPECT_EQ(log.find("cannot persist token"), std::string::npos) << log;
    EXPECT_EQ(log.find("tok-7"), std::string::npos) << "the token never reaches the log";
}

} // namespace
} // namespace bm

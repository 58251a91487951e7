// How a launcher ends once its window is closed: its page's processes are
// gone before it is, a hung one ended by it, and the single-instance guard
// stays held while a job of the closed window still runs, so a second launch
// meanwhile never becomes the launcher beside that job.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "shell/instance_guard.hpp"
#include "support/command_harness.hpp"
#include "support/fake_game.hpp" // process_alive
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace bm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kIdentifier = "cn.brightmere.launcher";

// The built launcher with its page driver, started from a bare session as a
// player's desktop starts it: a display, a home and a private runtime folder
// (where the single-instance lock lies; this test process uses the same one).
class Launcher {
  public:
    explicit Launcher(const std::string& server) {
        fs::create_directories(dir_ / "bin");
        fs::copy_file(fs::path(BM_TEST_BINARY_DIR) / "tests" / "brightmere_driven", dir_ / "bin" / "brightmere_driven");
        dir_.write("bin/launcher.json", R"({"server":")" + server + R"("})");
        fs::create_directories(dir_ / "home");
        fs::create_directories(dir_ / "runtime");
        ::chmod((dir_ / "runtime").c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", (dir_ / "runtime").c_str(), 1);
        std::vector<std::string> argv{"/usr/bin/env",
                                      "-i",
                                      "PATH=/usr/bin:/bin",
                                      "HOME=" + (dir_ / "home").string(),
                                      "XDG_RUNTIME_DIR=" + (dir_ / "runtime").string(),
                                      std::string("DISPLAY=") + std::getenv("DISPLAY")};
        if (const char* xauth = std::getenv("XAUTHORITY")) argv.push_back(std::string("XAUTHORITY=") + xauth);
        argv.push_back((dir_ / "bin" / "brightmere_driven").string());
        app_.emplace(argv, std::map<std::string, std::string>{});
    }

    // Waits for the page (its login view, as no one is signed in); false
    // when it never came.
    bool page_up() {
        if (!app_->ready(60s)) return false;
        for (const auto& line : app_->lines())
            if (line.is_object() && line.contains("pid")) pid_ = line["pid"].get<int>();
        return pid_ > 0 && test::wait_until(
                               [&] {
                                   return js("return !!window.brightmere && "
                                             "document.body.classList.contains('v-login');") == true;
                               },
                               60s);
    }
    json js(const std::string& body) {
        const auto r = app_->call("eval", {{"body", body}}, 40s);
        return r.value("ok", false) ? r["value"] : json{{"driver_error", r}};
    }
    // Closes the window as the page's close button does, then runs `then` in
    // the page; no answer is awaited.
    void close_window(const std::string& then = "") {
        app_->send({{"id", app_->next_id()},
                    {"cmd", "eval"},
                    {"args", {{"body", "window.brightmere.window.close(); " + then + " return true;"}}}});
    }
    std::optional<int> finish() { return app_->finish(60s); }
    int pid() const { return pid_; }
    std::string log() const {
        return test::read_text(dir_ / "home" / ".local/share/cn.brightmere.launcher/logs/launcher.log");
    }

  private:
    test::TempDir dir_;
    std::optional<test::CommandHost> app_;
    int pid_ = 0;
};

// The launcher's own children that are WebKit's helpers: its page's processes.
std::vector<int> page_processes_of(int parent) {
    std::vector<int> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(e.path() / "stat");
        std::string text;
        std::getline(stat, text);
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        int ppid = 0;
        rest >> state >> ppid;
        std::error_code link_ec;
        const auto exe = fs::read_symlink(e.path() / "exe", link_ec).filename().string();
        if (ppid == parent && exe.starts_with("WebKit")) found.push_back(std::stoi(name));
    }
    return found;
}

std::string web_process_of(int parent) {
    for (const int pid : page_processes_of(parent)) {
        std::error_code ec;
        if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename() == "WebKitWebProcess")
            return std::to_string(pid);
    }
    return {};
}

// When the launcher has ended, nothing of its page still runs: the page's
// processes end with the window, and one that does not (a page stuck in a
// script, which WebKit's own watchdog would abort ten seconds after the
// window closed) is ended by the launcher before it ends itself.
TEST(LauncherEnd, ThePagesProcessesEndBeforeTheLauncher) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    if (!fs::exists(fs::path(BM_TEST_BINARY_DIR) / "tests" / "brightmere_driven"))
        GTEST_SKIP() << "the launcher with its page driver is built with -DBM_TEST_HOOKS=ON";
    const struct Row {
        const char* what;
        std::string then; // what the page does once it has asked for the close
        bool page_hangs;
    } rows[] = {{"a page that ends on its own", "", false}, {"a page stuck in a script", "for (;;) {}", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        test::HttpServer server;
        Launcher launcher(server.base());
        ASSERT_TRUE(launcher.page_up());
        const auto page = page_processes_of(launcher.pid());
        ASSERT_FALSE(page.empty()) << "the page runs in processes of its own";
        const std::string web = web_process_of(launcher.pid());
        ASSERT_FALSE(web.empty());

        launcher.close_window(row.then);
        EXPECT_EQ(launcher.finish(), 0);
        std::vector<int> left;
        for (const int pid : page)
            if (test::process_alive(pid)) left.push_back(pid);
        EXPECT_TRUE(left.empty()) << "page processes outlived the launcher: " << testing::PrintToString(left);
        for (const int pid : left)
            ::kill(pid, SIGKILL);

        if (row.page_hangs) {
            const std::string log = launcher.log();
            EXPECT_NE(log.find("shell: page process " + web + " did not end within"), std::string::npos) << log;
        }
    }
}

// A job of the page still running when the window closes (a request the
// server holds) keeps the guard: a second launch meanwhile neither hands over
// to the window that is gone nor becomes the launcher beside the job; once
// the first launcher has ended, it is the launcher.
TEST(LauncherEnd, ASecondLaunchWaitsWhileAJobOfTheClosedWindowStillRuns) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    if (!fs::exists(fs::path(BM_TEST_BINARY_DIR) / "tests" / "brightmere_driven"))
        GTEST_SKIP() << "the launcher with its page driver is built with -DBM_TEST_HOOKS=ON";
    std::atomic<bool> let_go{false};
    test::HttpServer server;
    server.route("GET", "/launcher/api/news", [&](const httplib::Request&, httplib::Response& res) {
        test::wait_until([&] { return let_go.load(); }, 120s);
        res.set_content("{}", "application/json");
    });
    struct LetGo {
        std::atomic<bool>& flag;
        ~LetGo() { flag = true; }
    } let_go_at_end{let_go};

    Launcher launcher(server.base());
    ASSERT_TRUE(launcher.page_up());
    EXPECT_EQ(launcher.js("window.brightmere.invoke('news', {}); return true;"), true);
    ASSERT_TRUE(test::wait_until([&] { return server.request_count("/launcher/api/news") > 0; }, 30s));

    launcher.close_window();
    // Handed over while the window is still up; refused once it has closed.
    using Kind = shell::GuardOutcome::Kind;
    int refused = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (test::process_alive(launcher.pid())) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the launcher did not end";
        auto second = shell::InstanceGuard::acquire(kIdentifier, {}, "/", 100ms);
        if (second.kind == Kind::Primary) {
            EXPECT_FALSE(test::process_alive(launcher.pid()))
                << "a second launch became the launcher while the first one's job still ran";
            break;
        }
        if (second.kind == Kind::Refused) ++refused;
        EXPECT_TRUE(second.kind == Kind::Refused || (second.kind == Kind::HandedOver && refused == 0))
            << static_cast<int>(second.kind) << " " << second.reason;
    }
    EXPECT_GT(refused, 0) << "no launch came while the launcher outlived its window";
    EXPECT_FALSE(let_go.load()) << "the job ran until the launcher ended";
    EXPECT_EQ(launcher.finish(), 0);
    auto after = shell::InstanceGuard::acquire(kIdentifier, {}, "/", 10s);
    EXPECT_EQ(after.kind, shell::GuardOutcome::Kind::Primary) << after.reason;
}

} // namespace
} // namespace bm

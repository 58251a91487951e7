// How a launcher ends once its window is closed: its page's processes are
// gone before it is, a hung one ended by it, and the single-instance guard
// stays held while a job of the closed window still runs, so a second launch
// meanwhile never becomes the launcher beside that job; it waits the close
// out and opens its own window, or says in its message window why it cannot.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "entry.hpp"
#include "shell/instance_guard.hpp"
#include "support/command_harness.hpp"
#include "support/fake_game.hpp" // process_alive
#include "support/http_server.hpp"
#include "support/message_window.hpp"
#include "support/temp_dir.hpp"

namespace bm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kIdentifier = "cn.brightmere.launcher";

// The private runtime folder of a player's session, where the
// single-instance lock lies; this test process uses the same one.
fs::path runtime_folder(const test::TempDir& dir) {
    auto runtime = dir / "runtime";
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    return runtime;
}

// A server whose news answer waits until `let_go` (at the latest when it
// goes): a command of the page still running when its window closes.
struct HeldNews : test::HttpServer {
    std::atomic<bool> let_go{false};
    HeldNews() {
        route("GET", "/launcher/api/news", [this](const httplib::Request&, httplib::Response& res) {
            test::wait_until([this] { return let_go.load(); }, 120s);
            res.set_content("{}", "application/json");
        });
    }
    // The held answers go before the server waits for them.
    ~HeldNews() {
        let_go = true;
        stop();
    }
    HeldNews(const HeldNews&) = delete;
    HeldNews& operator=(const HeldNews&) = delete;
};

// The built launcher with its page driver, started from a bare session as a
// player's desktop starts it: a display, a home and the session's runtime
// folder (its own unless given).
class Launcher {
  public:
    explicit Launcher(const std::string& server, fs::path runtime = {}) {
        fs::create_directories(dir_ / "bin");
        fs::copy_file(fs::path(BM_TEST_BINARY_DIR) / "tests" / "brightmere_driven", dir_ / "bin" / "brightmere_driven");
        dir_.write("bin/launcher.json", R"({"server":")" + server + R"("})");
        fs::create_directories(dir_ / "home");
        if (runtime.empty()) runtime = runtime_folder(dir_);
        std::vector<std::string> argv{"/usr/bin/env",
                                      "-i",
                                      "PATH=/usr/bin:/bin",
                                      "HOME=" + (dir_ / "home").string(),
                                      "XDG_RUNTIME_DIR=" + runtime.string(),
                                      std::string("DISPLAY=") + std::getenv("DISPLAY")};
        if (const char* xauth = std::getenv("XAUTHORITY")) argv.push_back(std::string("XAUTHORITY=") + xauth);
        argv.push_back((dir_ / "bin" / "brightmere_driven").string());
        app_.emplace(argv, std::map<std::string, std::string>{});
    }

    // Whether its window is built within `limit`.
    bool ready(std::chrono::milliseconds limit) { return app_->ready(limit); }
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

// A process's state letter from /proc ('T' stopped, 'Z' ended), or 0 once it is gone.
char process_state(int pid) {
    const std::string stat = test::read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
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
    HeldNews server;

    Launcher launcher(server.base());
    ASSERT_TRUE(launcher.page_up());
    EXPECT_EQ(launcher.js("window.brightmere.invoke('news', {}); return true;"), true);
    ASSERT_TRUE(test::wait_until([&] { return server.request_count("/launcher/api/news") > 0; }, 30s));

    launcher.close_window();
    // Handed over while the window is still up; refused once it has closed,
    // when nobody takes a launch any more. A hand-over left unacknowledged
    // within the short attempt says neither: a busy machine delays the
    // answer of a window that is still up as much as it delays the close.
    using Kind = shell::GuardOutcome::Kind;
    const auto nobody_takes_it = [](const shell::GuardOutcome& o) {
        return o.kind == Kind::Refused && o.reason == "the running instance does not answer";
    };
    int refused = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (test::process_alive(launcher.pid())) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the launcher did not end";
        auto second = shell::InstanceGuard::acquire(kIdentifier, {}, "/", 100ms);
        if (second.kind == Kind::Primary) {
            // The lock goes as the kernel closes the ending launcher's files,
            // a moment before the process is seen to have ended.
            EXPECT_TRUE(test::wait_until([&] { return !test::process_alive(launcher.pid()); }, 5s))
                << "a second launch became the launcher while the first one's job still ran";
            break;
        }
        if (nobody_takes_it(second)) ++refused;
        EXPECT_TRUE(second.kind == Kind::Refused || (second.kind == Kind::HandedOver && refused == 0))
            << static_cast<int>(second.kind) << " " << second.reason;
    }
    EXPECT_GT(refused, 0) << "no launch came while the launcher outlived its window";
    EXPECT_FALSE(server.let_go.load()) << "the job ran until the launcher ended";
    EXPECT_EQ(launcher.finish(), 0);
    auto after = shell::InstanceGuard::acquire(kIdentifier, {}, "/", 10s);
    EXPECT_EQ(after.kind, shell::GuardOutcome::Kind::Primary) << after.reason;
}

// A close takes longer than its own waits on a machine too busy to run the
// closing launcher: here it stands still (stopped, as a starved process does)
// once its page has ended, while a job of its window still runs, until a
// start meanwhile has waited longer than every wait of a close. That start
// neither runs beside it nor gives up: once the first launcher has ended
// within the start's wait, it opens its own window.
TEST(LauncherEnd, AStartWaitsOutACloseThatTakesLongerThanItsWaits) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    if (!fs::exists(fs::path(BM_TEST_BINARY_DIR) / "tests" / "brightmere_driven"))
        GTEST_SKIP() << "the launcher with its page driver is built with -DBM_TEST_HOOKS=ON";
    HeldNews server;
    test::TempDir session;
    const auto runtime = runtime_folder(session);

    Launcher first(server.base(), runtime);
    ASSERT_TRUE(first.page_up());
    EXPECT_EQ(first.js("window.brightmere.invoke('news', {}); return true;"), true);
    ASSERT_TRUE(test::wait_until([&] { return server.request_count("/launcher/api/news") > 0; }, 30s));
    first.close_window();
    // Its page has ended: it waits for the job, the last step of its close.
    ASSERT_TRUE(test::wait_until([&] { return page_processes_of(first.pid()).empty(); }));
    ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);
    ASSERT_TRUE(test::wait_until([&] { return process_state(first.pid()) == 'T'; }))
        << "the launcher ended before it was stopped: " << process_state(first.pid());

    // The second start's wait begins after this, so it lasts at least until
    // kInstanceWait after it.
    const auto started = std::chrono::steady_clock::now();
    Launcher second(server.base(), runtime);
    EXPECT_FALSE(second.ready(app::kLongestClose + 1s)) << "the second launch ran beside the first";
    server.let_go = true;
    ::kill(first.pid(), SIGCONT);
    EXPECT_EQ(first.finish(), 0);
    // Resumed, the first ends within milliseconds; a machine that delays
    // even that past the rest of the start's wait leaves the start free to
    // give up, and this case nothing to judge.
    const auto ended = std::chrono::steady_clock::now() - started;
    if (ended >= app::kInstanceWait)
        GTEST_SKIP() << "the first launcher ended " << std::chrono::duration_cast<std::chrono::milliseconds>(ended)
                     << " after the second start, past its whole wait: this machine is too busy for this case; "
                     << "the first launcher's log:\n"
                     << first.log();
    ASSERT_TRUE(second.page_up()) << "the second launch gave up and opened no window; the first launcher's log:\n"
                                  << first.log();
    second.close_window();
    EXPECT_EQ(second.finish(), 0);
}

// A start that finds the guard held by a launcher that never answers nor
// lets go (hung, or stopped for good) waits as long as a close can take, then
// says in its message window what the player can do, and ends: neither
// running beside that launcher nor ending with nothing shown.
TEST(LauncherEnd, AStartThatALauncherNeverAnswersSaysSoInItsMessageWindow) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    test::TempDir dir;
    const auto runtime = runtime_folder(dir);
    // The lock and its socket, held by this process, which answers nothing.
    auto holder = shell::InstanceGuard::acquire(kIdentifier, {}, "/", 1s);
    ASSERT_EQ(holder.kind, shell::GuardOutcome::Kind::Primary) << holder.reason;
    fs::create_directories(dir / "bin");
    const auto exe = dir / "bin" / "brightmere";
    fs::copy_file(fs::path(BM_TEST_BINARY_DIR) / "brightmere", exe);
    dir.write("bin/launcher.json", R"({"server":"http://127.0.0.1:9"})");

    const auto started = std::chrono::steady_clock::now();
    const auto run = test::run_reading_message_windows(
        exe, "HOME='" + (dir / "home").string() + "' XDG_RUNTIME_DIR='" + runtime.string() + "'",
        app::kInstanceWait + test::kLoadedDeadline);
    EXPECT_GE(std::chrono::steady_clock::now() - started, app::kLongestClose);
    EXPECT_EQ(run.exit_code, 1) << run.stderr_text;
    EXPECT_EQ(run.shown, "Brightmere 启动器无法启动\n"
                         "另一个 Brightmere 启动器仍在运行或正在关闭，但没有响应。请稍等片刻后重新打开启动器；"
                         "如果仍然不行，请在系统监视器中结束 Brightmere 启动器后再打开。\n");
    EXPECT_NE(run.stderr_text.find("(another launcher is running, this one ends)"), std::string::npos)
        << run.stderr_text;
}

} // namespace
} // namespace bm

// The whole product on its real road: the built launcher in its real window
// against the local stand-in of the server, driven through the page like a
// player would, with a screenshot of every step in build/artifacts/.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <sys/stat.h>

#include <fmt/format.h>

#include "demo_server/stand_in.hpp"
#include "files/verify.hpp"
#include "support/command_harness.hpp"
#include "support/fake_game.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_check.hpp"

namespace bm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Standard output of a shell command line, whatever its exit status.
std::string output_of(const std::string& cmd) { return test::run_capture(cmd + "; true").value_or(""); }

// The player's desktop session: a bus of its own with an unlocked keyring
// whose files live under `home`, both ended with the test.
class DesktopSession {
  public:
    DesktopSession(const fs::path& home, const fs::path& runtime) {
        const auto info = output_of("dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1");
        const auto nl = info.find('\n');
        if (nl == std::string::npos) return;
        address_ = info.substr(0, nl);
        bus_pid_ = std::atoi(info.c_str() + nl + 1);
        const std::string env = fmt::format("env DBUS_SESSION_BUS_ADDRESS='{}' HOME='{}' XDG_DATA_HOME='{}/share' "
                                            "XDG_RUNTIME_DIR='{}' ",
                                            address_, home.string(), home.string(), runtime.string());
        keyring_pid_ = std::atoi(output_of("printf pw | " + env +
                                           "gnome-keyring-daemon --foreground --unlock --components=secrets "
                                           ">/dev/null 2>&1 & echo $!")
                                     .c_str());
        ready_ = test::wait_until(
            [&] {
                return output_of(env + "dbus-send --session --print-reply --dest=org.freedesktop.DBus "
                                       "/org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner "
                                       "string:org.freedesktop.secrets 2>/dev/null")
                           .find("true") != std::string::npos;
            },
            30s);
    }
    ~DesktopSession() {
        for (const int pid : {keyring_pid_, bus_pid_})
            if (pid > 0) ::kill(pid, SIGTERM);
    }
    bool ready() const { return ready_; }
    const std::string& address() const { return address_; }

  private:
    std::string address_;
    int bus_pid_ = 0;
    int keyring_pid_ = 0;
    bool ready_ = false;
};

// One run of the launcher with its page driver.
class Launcher {
  public:
    Launcher(const fs::path& exe, std::map<std::string, std::string> env) : host_({exe.string()}, std::move(env)) {}

    bool ready() { return host_.ready(60s); }

    // The value of `body` (an async function body) in the page.
    json js(const std::string& body) {
        const auto r = host_.call("eval", {{"body", body}}, 40s);
        if (!r.is_object() || r.value("ok", false) != true) return json{{"driver_error", r}};
        return r["value"];
    }

    // Waits until `condition` (an expression) holds in the page.
    bool wait(const std::string& condition, std::chrono::milliseconds timeout = 60s) {
        return test::wait_until([&] { return js("return !!(" + condition + ");") == true; }, timeout);
    }

    void click(const std::string& selector) {
        EXPECT_EQ(js(fmt::format("const e = document.querySelector({}); if (!e) return false; e.click(); return true;",
                                 json(selector).dump())),
                  true)
            << selector;
    }

    // Waits for the page's dialog with `title` whose text holds `text`, and
    // answers it with the button `answer` ("#dlg-ok" or "#dlg-cancel") once
    // its picture is kept as `shot_name`.
    bool answer_dialog(const std::string& title, const std::string& text, const std::string& answer,
                       const std::string& shot_name) {
        const bool shown = wait(fmt::format("!document.getElementById('dlg-overlay').hidden && "
                                            "document.getElementById('dlg-title').textContent === {} && "
                                            "document.getElementById('dlg-notes').textContent.includes({})",
                                            json(title).dump(), json(text).dump()));
        if (!shown) return false;
        shot(shot_name);
        click(answer);
        return wait("document.getElementById('dlg-overlay').hidden");
    }

    // Whether the game runs is asked of the whole machine, as the player's
    // system would be: waits until no game of that name runs anywhere.
    bool wait_no_game_running() {
        return test::wait_until(
            [&] { return js("return await window.brightmere.invoke('game_is_running');") == false; }, 60s);
    }

    // Types a login code as the player would and presses the login button
    // once the page takes a submission (it spaces them a second apart).
    void log_in_with(std::string_view code) {
        EXPECT_EQ(js(fmt::format("const i = document.getElementById('kk-code'); i.value = {}; "
                                 "i.dispatchEvent(new Event('input', {{bubbles: true}})); return true;",
                                 json(std::string(code)).dump())),
                  true);
        EXPECT_TRUE(wait("!document.getElementById('kk-go').disabled && Date.now() - loginView.lastSubmit >= 1000"));
        click("#kk-go");
    }

    // Keeps a picture of the window for this step, as the player sees it
    // once what just appeared has faded in (a picture taken at once shows a
    // dialog still transparent).
    void shot(const std::string& name) {
        EXPECT_EQ(js("await Promise.all(document.getAnimations()"
                     ".filter((a) => a.effect && a.effect.getComputedTiming().iterations !== Infinity)"
                     ".map((a) => a.finished.catch(() => null)));"
                     "await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));"
                     "return true;"),
                  true);
        const auto dir = fs::path(BM_TEST_BINARY_DIR) / "artifacts";
        fs::create_directories(dir);
        const auto r = host_.call("shot", {{"path", (dir / ("window-road-" + name + ".png")).string()}}, 30s);
        EXPECT_EQ(r.value("ok", false), true) << r.dump();
    }

    // Accepts the offered launcher update and waits for this launcher to
    // end by itself, leaving its page driver's input and output to the
    // launcher the update restarts; its exit status.
    std::optional<int> accept_update() {
        host_.follow_restart();
        click("#dlg-ok");
        return host_.exited(180s);
    }

    // Presses the window's own close button and waits for the launcher to
    // end; no answer is awaited, as the page goes with the window.
    std::optional<int> close() {
        host_.send({{"id", host_.next_id()},
                    {"cmd", "eval"},
                    {"args", {{"body", "document.getElementById('close').click(); return true;"}}}});
        return host_.finish(30s);
    }

  private:
    test::CommandHost host_;
};

class RealWindowRoad : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
        // The player's machine has no Windows folders of its own to offer.
        for (const char* var : {"WINEPREFIX", "SystemRoot", "windir", "LOCALAPPDATA"})
            ::unsetenv(var);
        auto started = demo::StandIn::start({.port = 0, .dir = dir_ / "server", .offer_update = false});
        ASSERT_TRUE(started) << started.error().display();
        server_ = std::move(*started);

        // The launcher reads launcher.json beside itself.
        fs::create_directories(dir_ / "bin");
        exe_ = dir_ / "bin" / "brightmere_driven";
        fs::copy_file(fs::path(BM_TEST_BINARY_DIR) / "tests" / "brightmere_driven", exe_);
        // The launch agent that runs the game under Wine lies beside it, as
        // it is installed.
        fs::copy_file(fs::path(BM_TEST_BINARY_DIR) / "tests" / "brightmere-wine-agent.exe",
                      dir_ / "bin" / "brightmere-wine-agent.exe");
        dir_.write("bin/launcher.json", server_->launcher_json());
        fs::create_directories(dir_ / "runtime");
        ::chmod((dir_ / "runtime").c_str(), 0700);
        fs::create_directories(dir_ / "session");
        session_ = std::make_unique<DesktopSession>(dir_ / "session", dir_ / "runtime");
        ASSERT_TRUE(session_->ready()) << "no session bus with a keyring";
    }

    // A player of their own for each `run`: home, data and game search root.
    // No Windows folders are given: the game runs under Wine in the
    // launcher's own prefix, made on the first start.
    std::map<std::string, std::string> env(const std::string& run = "player") const {
        const auto player = dir_ / run;
        for (const char* d : {"home", "data", "config", "search"})
            fs::create_directories(player / d);
        return {{"HOME", (player / "home").string()},
                {"XDG_DATA_HOME", (player / "data").string()},
                {"XDG_CONFIG_HOME", (player / "config").string()},
                {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
                {"QUILLANE_TESTS_SEARCH_ROOTS", (player / "search").string()},
                {"QUILLANE_TESTS_ALLOW_TEMP", "1"},
                {"NO_AT_BRIDGE", "1"},
                {"WINEDEBUG", "-all"},
                // The launcher trusts the updates the stand-in signs.
                {"BM_TEST_UPDATER_PUBKEY", server_->public_key_setting()},
                // The desktop's bus with its unlocked keyring: the login is
                // remembered across a restart.
                {"DBUS_SESSION_BUS_ADDRESS", session_->address()}};
    }

    test::TempDir dir_;
    std::unique_ptr<DesktopSession> session_;
    std::unique_ptr<demo::StandIn> server_;
    fs::path exe_;
};

TEST_F(RealWindowRoad, InstallPlayUnderWineReportLogoutRestartAndUpdate) {
    {
        Launcher app(exe_, env());
        ASSERT_TRUE(app.ready());

        // No session yet: the login view.
        ASSERT_TRUE(app.wait("document.body.classList.contains('v-login')"));
        app.shot("01-login");

        // A wrong code is refused with the page's message, the demo code logs in.
        app.log_in_with("ABCD2345");
        ASSERT_TRUE(app.wait("document.getElementById('kk-err').textContent.includes('登录码不对')"));
        app.shot("02-login-refused");
        app.log_in_with(demo::kDemoLoginCode);
        ASSERT_TRUE(app.wait("document.body.classList.contains('v-main')"));
        ASSERT_TRUE(app.wait("document.getElementById('acc-name').textContent === '演示玩家'"));
        // The status line and the news come from the stand-in.
        ASSERT_TRUE(app.wait("document.getElementById('st-online').textContent.includes('42')"));
        ASSERT_TRUE(app.wait("document.getElementById('news-list').textContent.includes('本地演示服务器已启动')"));
        app.shot("03-main");

        // Install from the download page: the game is downloaded from the
        // stand-in into the home folder.
        ASSERT_TRUE(app.wait_no_game_running());
        app.click("#tabs [data-tab='dl']");
        ASSERT_TRUE(app.wait("!document.getElementById('dl-choose').hidden && "
                             "!document.getElementById('dl-opt-dl').disabled"));
        app.shot("04-download-page");
        app.click("#dl-opt-dl");
        ASSERT_TRUE(app.wait("document.getElementById('dl-state').textContent === '已安装' && "
                             "document.getElementById('dl-dir').title !== ''",
                             120s));
        const json installed = app.js("return document.getElementById('dl-dir').title;");
        ASSERT_TRUE(installed.is_string()) << installed.dump();
        const fs::path game = installed.get<std::string>();
        app.shot("05-installed");
        EXPECT_TRUE(fs::exists(game / "MarrowgateGame/Content/Paks/pakchunk0-WindowsClient.pak"));
        EXPECT_TRUE(fs::exists(game / ".quillane-managed"));

        // Check: the page's full check finds the game complete.
        app.click("#tabs [data-tab='play']");
        app.click("#menu-btn");
        app.click("#menu [data-act='verify']");
        ASSERT_TRUE(app.wait("document.getElementById('foot-msg').textContent.startsWith('游戏目录：') && "
                             "document.getElementById('go').textContent === '出击' && "
                             "!document.getElementById('go').disabled"));
        app.shot("06-checked");

        // Play from the play button. The page's runtime check after the
        // install has begun making the game's Wine prefix in the launcher's
        // data folder (never ~/.wine); until it is made, the button waits as
        // during any check.
        const auto prefix = dir_ / "player" / "data" / "cn.brightmere.launcher" / "wine";
        ASSERT_TRUE(app.wait_no_game_running());
        app.click("#go");
        EXPECT_TRUE(app.wait("document.getElementById('go').disabled && "
                             "['检查中', '正在启动游戏…'].includes(document.getElementById('go').textContent)"));
        app.shot("07-preparing-wine");
        // Wine's own runtime libraries satisfy the check, so no installer is
        // offered: the demo game starts under Wine, runs, and ends early with
        // its exit code, which the page explains.
        EXPECT_TRUE(app.wait("await window.brightmere.invoke('game_is_running')", 240s));
        app.shot("08-game-running");
        EXPECT_TRUE(app.answer_dialog("游戏启动后很快就退出了", "退出码 0x00000003", "#dlg-ok", "09-exited-early"));
        EXPECT_FALSE(fs::exists(dir_ / "player" / "home" / ".wine"));
        EXPECT_TRUE(fs::exists(prefix / "drive_c" / "windows" / "system32" / "vcruntime140.dll"));

        // The explanation leads to the problem report, which carries the
        // logs the game wrote into the prefix.
        ASSERT_TRUE(app.wait("!document.getElementById('rep').hidden && "
                             "document.getElementById('rep-list').textContent.includes('QuillaneClient.log') && "
                             "document.getElementById('rep-list').textContent.includes('cl_client.log')"));
        EXPECT_EQ(app.js("const n = document.getElementById('rep-note'); n.value = '游戏一启动就退出了'; "
                         "n.dispatchEvent(new Event('input', {bubbles: true})); return true;"),
                  true);
        app.shot("10-report");
        app.click("#rep-ok");
        ASSERT_TRUE(app.wait("!document.getElementById('rep-privacy').hidden"));
        app.click("#rep-ok");
        ASSERT_TRUE(app.wait("!document.getElementById('rep-done').hidden && "
                             "document.getElementById('rep-code').textContent === 'DEMO-0001'",
                             120s));
        app.shot("11-report-sent");
        app.click("#rep-ok");
        ASSERT_TRUE(app.wait("document.getElementById('rep').hidden"));
        const auto got = server_->received();
        ASSERT_EQ(got.reports.size(), 1u);
        const std::string archive = test::read_text(got.reports[0]);
        for (const char* name : {"QuillaneClient.log", "cl_client.log"})
            EXPECT_NE(archive.find(name), std::string::npos) << name;
        // The start itself went through: no error, and the button is back.
        ASSERT_TRUE(app.wait("document.getElementById('main-err').hidden && "
                             "document.getElementById('go').textContent === '出击' && "
                             "!document.getElementById('go').disabled"));

        // A second start, in the prefix made by the first. Each start's Wine
        // agent ends once its game has gone: no Wine helper is left per start.
        ASSERT_TRUE(app.wait_no_game_running());
        app.click("#go");
        EXPECT_TRUE(
            app.answer_dialog("游戏启动后很快就退出了", "退出码 0x00000003", "#dlg-cancel", "11b-exited-early-again"));
        ASSERT_TRUE(app.wait("document.getElementById('go').textContent === '出击' && "
                             "!document.getElementById('go').disabled"));
        const auto agent = (dir_ / "bin" / "brightmere-wine-agent.exe").string();
        EXPECT_TRUE(test::wait_until([&] { return test::processes_with_argv0(agent).empty(); }, 60s))
            << test::processes_with_argv0(agent).size() << " Wine agents outlived their games";

        // Logout from the account menu: back to the login view.
        app.click("#acc-btn");
        ASSERT_TRUE(app.wait("!document.getElementById('acc-menu').hidden"));
        app.click("#acc-menu [data-act='logout']");
        ASSERT_TRUE(app.wait("document.body.classList.contains('v-login')"));
        app.shot("12-logged-out");

        // The page's storage, then a clean close from the window's own button.
        EXPECT_EQ(app.js("localStorage.setItem('road-mark', 'kept'); return true;"), true);
        EXPECT_EQ(app.close(), 0);
    }
    {
        Launcher again(exe_, env());
        ASSERT_TRUE(again.ready());
        ASSERT_TRUE(again.wait("document.body.classList.contains('v-login')"));
        EXPECT_EQ(again.js("return localStorage.getItem('road-mark');"), "kept");
        again.shot("13-restarted");
        // Signed in again, the keyring keeps the session for the next start.
        again.log_in_with(demo::kDemoLoginCode);
        ASSERT_TRUE(again.wait("document.body.classList.contains('v-main')"));
        EXPECT_EQ(again.js("return document.getElementById('toast').textContent.includes('下次启动需要重新登录');"),
                  false);
        EXPECT_EQ(again.close(), 0);
    }
    {
        // The next start keeps the session and is offered a launcher update.
        // Accepting it ends this launcher; the update starts the launcher
        // again, which takes over the page driver and comes up live with the
        // session and the page's storage.
        server_->set_offer_update(true);
        Launcher updated(exe_, env());
        ASSERT_TRUE(updated.ready());
        ASSERT_TRUE(updated.wait("!document.getElementById('dlg-overlay').hidden && "
                                 "document.getElementById('dlg-title').textContent === '发现启动器新版本'"));
        updated.shot("14-update-offered");
        EXPECT_EQ(updated.accept_update(), 0);
        EXPECT_EQ(server_->received().package_downloads, 1u);
        ASSERT_TRUE(updated.ready());
        ASSERT_TRUE(updated.wait("document.body.classList.contains('v-main') && "
                                 "document.getElementById('acc-name').textContent === '演示玩家'"));
        EXPECT_EQ(updated.js("return localStorage.getItem('road-mark');"), "kept");
        EXPECT_EQ(updated.js("return (await window.brightmere.invoke('check_update')) === null;"), true);
        updated.shot("15-restarted-after-update");
        EXPECT_EQ(updated.close(), 0);
    }
}

// Files below `root` that carry a game file's name but not its bytes: what
// a failed download must never leave behind. Its own resume files may stay.
std::vector<std::string> wrong_game_files(const fs::path& root, const Manifest& manifest) {
    std::map<std::string, std::string> expected;
    for (const auto& f : manifest.files)
        expected[f.path] = f.sha256;
    std::vector<std::string> wrong;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        const auto path = e.path().string();
        for (const auto& [rel, sha] : expected)
            if (path.ends_with("/" + rel) && sha256_hex(test::read_text(e.path())) != sha) wrong.push_back(path);
    }
    return wrong;
}

TEST_F(RealWindowRoad, HostileServerModesEndWithThePagesMessageAndNoWrongFileOnDisk) {
    struct Row {
        demo::Mode mode;
        bool install;              // log in first, then install in this mode
        const char* page_shows;    // a condition in the page
        const char* install_error; // a part of the install's error text
    } rows[] = {
        {demo::Mode::Maintenance, false,
         "!document.getElementById('svc').hidden && document.getElementById('svc-title').textContent === "
         "'服务器维护中' && document.getElementById('st-text').textContent === '服务器维护中'",
         nullptr},
        {demo::Mode::Notice, false,
         "!document.getElementById('svc').hidden && document.getElementById('svc-cd').textContent.includes('后开始')",
         nullptr},
        {demo::Mode::Errors500, false,
         "document.getElementById('kk-err').textContent.includes('演示服务器出错（500 模式）')", nullptr},
        {demo::Mode::Cut, true, nullptr, "still bad after download"},
        {demo::Mode::WrongBytes, true, nullptr, "still bad after download"},
    };
    for (const auto& row : rows) {
        const std::string name(demo::mode_name(row.mode));
        SCOPED_TRACE(name);
        server_->set_mode(row.install ? demo::Mode::Normal : row.mode);
        Launcher app(exe_, env(name));
        ASSERT_TRUE(app.ready());
        ASSERT_TRUE(app.wait("document.body.classList.contains('v-login')"));
        if (row.mode == demo::Mode::Errors500) app.log_in_with(demo::kDemoLoginCode);
        if (row.install) {
            app.log_in_with(demo::kDemoLoginCode);
            ASSERT_TRUE(app.wait("document.body.classList.contains('v-main')"));
            ASSERT_TRUE(app.wait_no_game_running());
            server_->set_mode(row.mode);
            const json failed = app.js("try { await window.brightmere.invoke('start_download'); return 'installed'; } "
                                       "catch (e) { return String(e); }");
            ASSERT_TRUE(failed.is_string()) << failed.dump();
            EXPECT_NE(failed.get<std::string>().find(row.install_error), std::string::npos) << failed;
            EXPECT_EQ(wrong_game_files(dir_ / name / "search", server_->manifest()), std::vector<std::string>{});
        } else {
            EXPECT_TRUE(app.wait(row.page_shows)) << row.page_shows;
        }
        app.shot("mode-" + name);
        EXPECT_EQ(app.close(), 0);
    }
}

} // namespace
} // namespace bm

// Starting the game, the runtime prerequisites and the game's settings file
// through the dispatcher: a loopback API server, the fake game and a fake
// prerequisite installer, real files in a temp folder.
#include <gtest/gtest.h>

#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "app_state.hpp"
#include "files/verify.hpp"
#include "fingerprint/services.hpp"
#include "folders/targets.hpp"
#include "launch/runtime.hpp"
#include "server/tokenstore.hpp"
#include "services/background.hpp"
#include "services/context.hpp"
#include "support/command_harness.hpp"
#include "support/fake_game.hpp"
#include "support/game_tree.hpp"
#include "support/http_server.hpp"
#include "support/log_lines.hpp"
#include "support/outlives_background.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace bm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A launch records its device recheck into the fixture from the command's
// worker, which goes on when a command's answer is given up on.
class GameStart : public test::OutlivesBackground {
  protected:
    // The environment is set before anything runs: SystemRoot and LOCALAPPDATA point into the temp
    // folder, so the runtime and settings tests find System32 and the game's settings file there.
    // The marker file written into the game folder makes that folder count as a game folder; the
    // first test shows that without it a launch answers NO_GAME_DIR. The counting fingerprint
    // replaces device rechecks, and the state is filled in before it is handed to the app.
    void SetUp() override {
        ::setenv("SystemRoot", (folder.temp() / "Windows").c_str(), 1);
        ::setenv("LOCALAPPDATA", (folder.temp() / "Local").c_str(), 1);
        ::unsetenv("QUILLANE_TEST_RUNTIME_MISSING");
        ::unsetenv("QUILLANE_MANIFEST_FILE");
        state->config.server = server.base();
        state->token_store = store;
        state->settings_path = folder.temp() / "data" / "settings.json";
        state->game.dir = folder.game();
        // The temp folder's write takes a path relative to its own root, so the marker's absolute
        // path is made relative first.
        folder.temp().write(fs::relative(folder.game() / ".quillane-managed", folder.temp().path()).string(), "{}");
        state->fingerprint = std::make_shared<CountedRechecks>(this);
        app.manage(state);
    }

    // Both outcomes become one string so a test compares a single value: a success gives the
    // answer text, and a failure with error NOT_LOGGED_IN gives "ERR NOT_LOGGED_IN".
    std::string run(const std::string& name, json args = json::object()) {
        auto answer = test::call_command(app, name, std::move(args));
        return answer ? *answer : "ERR " + answer.error();
    }

    // The four launch calls of the project's API, the game told to run `script`.
    void serve_launch(const std::string& script, const std::map<std::string, std::string>& extra_env = {}) {
        // Any extra variables are added to the fake game's own environment. The game then receives
        // them through the launch configuration.
        auto cfg = folder.config(script);
        cfg.env.insert(extra_env.begin(), extra_env.end());
        // The args keep the {cl_ticket} placeholder: the launch fills it from the ticket reply, so
        // the game's argv holds "-token=T-42".
        server.reply("/launcher/api/launch-config", 200,
                     json({{"e", "NONE"},
                           {"d", {{"executable", cfg.executable}, {"args", {"-token={cl_ticket}"}}, {"env", cfg.env}}}})
                         .dump());
        server.reply("/auth/cl-ticket", 200, R"({"e":"NONE","d":{"cl_ticket":"T-42"}})");
        server.reply("/launcher/api/hosts", 200, R"({"ip":"127.0.0.9","domains":["game.calderine.cn"]})");
        server.reply("/auth/me", 200, R"({"e":"NONE","d":{"id":"1","username":"u","nickname":"n"}})");
    }

    // Only the event names are kept, which is enough for tests that check that no events, or which
    // events, were sent to the desktop.
    std::vector<std::string> event_names() const {
        std::vector<std::string> out;
        for (const auto& e : desktop->events())
            out.push_back(e.name);
        return out;
    }

    test::FakeGameFolder folder;
    test::HttpServer server;
    std::shared_ptr<MemoryTokenStore> store = std::make_shared<MemoryTokenStore>();
    std::shared_ptr<test::RecordingDesktop> desktop = std::make_shared<test::RecordingDesktop>();
    shell::AppHandle app = shell::AppHandle::headless(desktop);
    std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>();
    std::mutex mu;
    // Guarded by mu, because entries are added from the command's worker thread.
    std::vector<std::string> rechecks; // one entry per device recheck started

  private:
    // Instead of starting a real recheck, this records "base token" for each spawn, taking the
    // fixture's mutex because the call comes from the worker.
    struct CountedRechecks : NoFingerprint {
        explicit CountedRechecks(GameStart* test) : test(test) {}
        void spawn_fingerprint_recheck(std::string base, std::string token) override {
            std::lock_guard lock(test->mu);
            test->rechecks.push_back(base + " " + token);
        }
        GameStart* test;
    };
};

// The order of the checks is pinned here. Without a token the launch answers NOT_LOGGED_IN even
// when the game folder is also missing. With a token, either an unset folder or a folder without
// its marker gives NO_GAME_DIR. Neither case sends anything to the server.
TEST_F(GameStart, TheTokenIsAskedBeforeTheGameFolder) {
    state->game.dir.reset();
    EXPECT_EQ(run("launch_game"), "ERR NOT_LOGGED_IN");
    ASSERT_TRUE(store->set("tok-1"));
    EXPECT_EQ(run("launch_game"), "ERR NO_GAME_DIR");
    state->game.dir = folder.game();
    fs::remove(folder.game() / ".quillane-managed");
    EXPECT_EQ(run("launch_game"), "ERR NO_GAME_DIR");
    EXPECT_EQ(server.request_count(), 0u) << "no game folder: the server is not asked";
}

TEST_F(GameStart, TheGameGetsTheServersConfigurationAndItsExitFollowsTheAnswer) {
    // The game ends only once the answer has been looked at: a game that
    // ended at once could be seen by the watcher before this test reads the
    // events, however soon after the answer it does.
    const fs::path release = folder.temp() / "release-game";
    // FAKE_GAME_HOLD keeps the fake game from exiting until the release file exists. That file is
    // written only after the answer and the first events have been checked.
    serve_launch("exit:3", {{"FAKE_GAME_HOLD", release.string()}});
    ASSERT_TRUE(store->set("tok-1"));
    EXPECT_EQ(run("launch_game"), "null");
    EXPECT_EQ(event_names(), std::vector<std::string>{}) << "the answer comes before any watcher event";
    // The recheck is already recorded when the answer comes back, with the server base and the
    // token the launch used.
    EXPECT_EQ(rechecks, std::vector<std::string>{server.base() + " tok-1"});
    ASSERT_TRUE(folder.wait_for_runs(1));
    const auto launched = folder.runs().at(0);
    EXPECT_EQ(launched["argv"][1], "-token=T-42");
    EXPECT_EQ(launched["env"]["QUILLANE_HOSTS"], "game.calderine.cn=127.0.0.9");
    // Every call except the hosts lookup must carry the stored token in the x-access-token header.
    for (const auto& r : server.requests()) {
        if (r.path != "/launcher/api/hosts") {
            EXPECT_EQ(r.header("x-access-token").value_or(""), "tok-1") << r.path;
        }
    }

    test::write_text(release, "");
    // The exit is seen by a watcher in the background, so the test waits for it. Exit status 3
    // arrives as the eight-digit hex "0x00000003".
    ASSERT_TRUE(test::wait_until([&] { return !desktop->events().empty(); }));
    const auto events = desktop->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "game-exited-early");
    EXPECT_EQ(json::parse(events[0].payload_json)["code"], "0x00000003");
}

// Two refusals are tested. First, a missing CLProxyReal.dll fails the launch during config with
// NET_MODULE_MISSING. Then the file is restored, the ticket call answers BANNED, and the error
// becomes the code plus the JSON of d, so the text keeps its quotes.
TEST_F(GameStart, ARefusedLaunchStartsNothing) {
    serve_launch("ready");
    fs::remove(folder.game() / "MarrowgateGame/Binaries/Win64/CLProxyReal.dll");
    ASSERT_TRUE(store->set("tok-1"));
    EXPECT_EQ(run("launch_game"), "ERR config: NET_MODULE_MISSING");

    fs::create_directories(folder.game() / "MarrowgateGame/Binaries/Win64");
    folder.temp().write(
        fs::relative(folder.game() / "MarrowgateGame/Binaries/Win64/CLProxyReal.dll", folder.temp().path()).string(),
        "x");
    server.reply("/auth/cl-ticket", 200, R"({"e":"BANNED","d":"until tomorrow"})");
    EXPECT_EQ(run("launch_game"), R"(ERR BANNED: "until tomorrow")");
    // The background must be idle first; otherwise the missing events, record file and recheck
    // could still appear after these checks.
    ASSERT_TRUE(wait_background_idle(test::kLoadedDeadline));
    EXPECT_TRUE(desktop->events().empty());
    // With no record file written, the fake game was never started.
    EXPECT_FALSE(fs::exists(folder.record()));
    EXPECT_TRUE(rechecks.empty()) << "no recheck after a failed launch";
}

TEST_F(GameStart, GameIsRunningFollowsTheClientProcess) {
    // The process id in the name keeps any other process on the machine from matching. Detection
    // is polled on both sides, because the fake process starts and stops on its own.
    const std::string exe = "bm-client-" + std::to_string(::getpid()) + ".exe";
    state->game_exe = exe;
    EXPECT_EQ(run("game_is_running"), "false");
    {
        test::FakeProcess game(folder.temp() / "bin", exe);
        EXPECT_TRUE(test::wait_until([&] { return run("game_is_running") == "true"; }));
    }
    EXPECT_TRUE(test::wait_until([&] { return run("game_is_running") == "false"; }));
}

// ---- runtime prerequisites -------------------------------------------------------

class Runtime : public GameStart {
  protected:
    // This is under SystemRoot, which SetUp pointed at the temp folder.
    fs::path system32() const { return folder.temp() / "Windows" / "System32"; }
    void install_dlls(const std::vector<std::string>& names) const {
        for (const auto& n : names)
            test::write_text(system32() / n, "dll");
    }
    // A shell script standing in for the installer, listed in the manifest.
    void installer(const std::string& script, bool listed = true) {
        test::write_text(runtime_installer_path(folder.game()), script);
        ::chmod(runtime_installer_path(folder.game()).c_str(), 0755);
        json files = json::array();
        if (listed)
            files.push_back(
                {{"path", std::string(kRuntimeInstallerRel)}, {"size", script.size()}, {"sha256", sha256_hex(script)}});
        server.reply(
            "/launcher/api/game-files", 200,
            json({{"version", 2}, {"release", "r1"}, {"files", files}, {"sources", {server.url("/g")}}}).dump());
    }
};

TEST_F(Runtime, CheckNamesWhatIsMissingAndWhetherTheInstallerIsThere) {
    state->game.dir.reset();
    EXPECT_EQ(run("runtime_check"), "ERR NO_GAME_DIR");
    state->game.dir = folder.game();

    // The last name is lowercase, yet the check reports nothing missing, so DLL names are matched
    // without regard to case.
    install_dlls({"X3DAudio1_7.dll", "D3DCompiler_43.dll", "XAPOFX1_5.dll", "MSVCP140.dll", "VCRUNTIME140.dll",
                  "vcruntime140_1.dll"});
    // When nothing is missing, nothing is logged and no runtime section is added to the context.
    EXPECT_EQ(run("runtime_check"), R"({"missing":[],"installer":false})");
    EXPECT_TRUE(test::logged_lines_with("runtime check").empty());
    EXPECT_FALSE(context_snapshot().contains("runtime"));

    fs::remove(system32() / "XAPOFX1_5.dll");
    fs::remove(system32() / "MSVCP140.dll");
    // A folder at the installer's path answers installer:false.
    fs::create_directories(runtime_installer_path(folder.game())); // a folder of that name is no installer
    EXPECT_EQ(run("runtime_check"), R"({"missing":["XAPOFX1_5.dll","MSVCP140.dll"],"installer":false})");
    EXPECT_EQ(test::logged_lines_with("runtime check: missing XAPOFX1_5.dll,MSVCP140.dll").size(), 1u);
    EXPECT_EQ(context_snapshot()["runtime"], json::parse(R"({"missing":["XAPOFX1_5.dll","MSVCP140.dll"]})"));

    // The empty folder is removed so the installer script can be written at that path.
    fs::remove(runtime_installer_path(folder.game()));
    installer("#!/bin/sh\nexit 0\n");
    EXPECT_EQ(json::parse(run("runtime_check"))["installer"], true);
}

TEST_F(Runtime, InstallOutcomeTable) {
    // VCRUNTIME140_1.dll is left out, so every case starts with that one DLL missing.
    install_dlls({"X3DAudio1_7.dll", "D3DCompiler_43.dll", "XAPOFX1_5.dll", "MSVCP140.dll", "VCRUNTIME140.dll"});
    struct Case {
        std::string script;
        bool listed;
        bool present;
        std::string reply;
        std::string log;
    };
    const std::string fix_last =
        fmt::format("#!/bin/sh\ntouch '{}'\nexit 0\n", (system32() / "VCRUNTIME140_1.dll").string());
    // The reply templates double their braces because fmt treats braces as fields, and {secs} is
    // filled in at check time. The four cases cover these outcomes. Exit 7 gives failed with code
    // 7. An unlisted installer never starts. A missing installer gives not_found. fix_last creates
    // the missing DLL and exits 0, so the recheck after the run reports ok with nothing missing.
    const std::vector<Case> cases{
        {"#!/bin/sh\nexit 7\n", true, true,
         R"({{"code":7,"result":"failed","secs":{secs},"missing":["VCRUNTIME140_1.dll"]}})",
         "runtime install: result=failed code=Some(7) {secs}s, still missing: VCRUNTIME140_1.dll"},
        {"#!/bin/sh\nexit 0\n", false, true,
         R"({{"code":null,"result":"start_failed: installer is not listed in the game manifest","secs":{secs},"missing":["VCRUNTIME140_1.dll"]}})",
         "runtime install: result=start_failed: installer is not listed in the game manifest code=None {secs}s, "
         "still missing: VCRUNTIME140_1.dll"},
        {"", true, false, R"({{"code":null,"result":"not_found","secs":{secs},"missing":["VCRUNTIME140_1.dll"]}})",
         "runtime install: result=not_found code=None {secs}s, still missing: VCRUNTIME140_1.dll"},
        {fix_last, true, true, R"({{"code":0,"result":"ok","secs":{secs},"missing":[]}})",
         "runtime install: result=ok code=Some(0) {secs}s, still missing: none"},
    };
    for (const auto& c : cases) {
        // The installer from the previous case is removed, so the present=false case really has
        // none.
        fs::remove(runtime_installer_path(folder.game()));
        if (c.present) installer(c.script, c.listed);
        const auto before = test::log_line_count();
        const auto answer = run("runtime_install");
        // The seconds are whatever the run took; everything else is fixed.
        const auto parsed = json::parse(answer, nullptr, false);
        ASSERT_TRUE(parsed.is_object()) << answer;
        // A missing secs field becomes -1, and the comparison below then fails.
        const auto secs = parsed.value("secs", -1);
        EXPECT_EQ(answer, fmt::format(fmt::runtime(c.reply), fmt::arg("secs", secs))) << c.log;
        // Each install logs exactly two lines: the start, then the outcome, with the code written
        // as Some(n) or None.
        EXPECT_EQ(test::log_lines_since(before),
                  (std::vector<std::string>{"runtime install: starting UE4PrereqSetup_x64.exe",
                                            fmt::format(fmt::runtime(c.log), fmt::arg("secs", secs))}));
        EXPECT_EQ(context_snapshot()["runtime"], parsed) << "the reply, as the context section";
    }
}

// A manifest that cannot be fetched at all vouches for nothing: the
// installer does not run, and the answer names the real cause.
TEST_F(Runtime, InstallWithoutAReachableManifestNamesTheCause) {
    const fs::path ran = folder.temp() / "installer-ran";
    installer(fmt::format("#!/bin/sh\ntouch '{}'\nexit 0\n", ran.string()));
    // With the server stopped, the manifest fetch fails. The installer must not run, which the
    // missing touch file confirms, and the result names the network error.
    server.stop();
    const auto answer = json::parse(run("runtime_install"), nullptr, false);
    ASSERT_TRUE(answer.is_object());
    EXPECT_TRUE(answer["result"].get<std::string>().starts_with("start_failed: network: ")) << answer;
    EXPECT_TRUE(answer["code"].is_null());
    EXPECT_FALSE(fs::exists(ran));
}

// ---- the game's settings file --------------------------------------------------------

class GameSettings : public GameStart {
  protected:
    fs::path ini() const {
        return folder.temp() / "Local/MarrowgateGame/Saved/Config/WindowsClient/GameUserSettings.ini";
    }
    // The file mode makes a read-only settings file, the case the game would reset.
    void write_ini(const std::string& version_line, bool readonly) const {
        test::write_text(ini(), "[/Script/Engine.GameUserSettings]\n" + version_line + "\nbVSync=True\n");
        ::chmod(ini().c_str(), readonly ? 0444 : 0644);
    }
    json settings_json() const { return json::parse(test::read_text(state->settings_path)); }
};

TEST_F(GameSettings, CheckReportsOnlyAFileTheGameWouldReset) {
    EXPECT_EQ(run("settings_check"), "null"); // no file
    // The expected version is 26. A file is reported when it is read-only, or when its version is
    // present and differs. A writable file with no version line is not reported.
    const std::vector<std::tuple<std::string, bool, std::string>> cases{
        {"Version=26", true, R"({"readonly":true,"version":26,"expected":26})"},
        {"Version=25", false, R"({"readonly":false,"version":25,"expected":26})"},
        {"", true, R"({"readonly":true,"version":null,"expected":26})"},
        {"Version=26", false, "null"},
        {"", false, "null"},
    };
    for (const auto& [line, readonly, reply] : cases) {
        write_ini(line, readonly);
        EXPECT_EQ(run("settings_check"), reply) << line << " " << readonly;
    }
    // Each reported read-only case is logged once, with the version written as Some(n) or None.
    EXPECT_EQ(test::logged_lines_with("game settings: readonly=true version=Some(26) (expected 26)").size(), 1u);
    EXPECT_EQ(test::logged_lines_with("game settings: readonly=true version=None (expected 26)").size(), 1u);
}

// Dismissing is a no-op both when there is no file and when the file is fine; nothing is written
// and nothing is logged.
TEST_F(GameSettings, ADismissalLastsUntilTheFileChanges) {
    EXPECT_EQ(run("settings_dismiss"), "null");
    EXPECT_FALSE(fs::exists(state->settings_path)) << "nothing to dismiss: nothing written";
    write_ini("Version=26", false);
    EXPECT_EQ(run("settings_dismiss"), "null");
    EXPECT_FALSE(fs::exists(state->settings_path));
    EXPECT_TRUE(test::logged_lines_with("player chose to leave it").empty());

    write_ini("Version=20", false);
    EXPECT_NE(run("settings_check"), "null");
    EXPECT_EQ(run("settings_dismiss"), "null");
    // A real dismissal is stored as a string in the launcher's settings file. Check then stays
    // quiet for that same file.
    EXPECT_TRUE(settings_json()["settings_dismissed"].is_string());
    EXPECT_EQ(test::logged_lines_with("game settings: player chose to leave it").size(), 1u);
    EXPECT_EQ(run("settings_check"), "null");

    // A trailing space, one more byte, is enough for the file to count as changed, and the report
    // returns.
    write_ini("Version=20 ", false); // one byte more
    EXPECT_EQ(run("settings_check"), R"({"readonly":false,"version":20,"expected":26})");
}

TEST_F(GameSettings, FixMovesTheFileAsideAndNeedsTheGamesLogFolder) {
    // With no settings file, the fix fails with an io error and logs no backup.
    const auto missing = run("settings_fix");
    EXPECT_TRUE(missing.starts_with("ERR io: ")) << missing;
    EXPECT_TRUE(test::logged_lines_with("player chose backup").empty());

    write_ini("Version=26", true);
    // Even a read-only file is moved aside. It is renamed in the same folder with a .bak- suffix,
    // so a later check finds nothing.
    const auto name = json::parse(run("settings_fix"));
    ASSERT_TRUE(name.is_string()) << name;
    EXPECT_TRUE(name.get<std::string>().starts_with("GameUserSettings.ini.bak-")) << name;
    EXPECT_FALSE(fs::exists(ini()));
    EXPECT_TRUE(fs::exists(ini().parent_path() / name.get<std::string>()));
    EXPECT_EQ(test::logged_lines_with("game settings: player chose backup -> " + name.get<std::string>()).size(), 1u);
    EXPECT_EQ(run("settings_check"), "null");

    // With neither LOCALAPPDATA nor a usable WINEPREFIX, the fix answers NO_LOGS_DIR, while check
    // and dismiss still answer null.
    test::ScopedEnv no_local("LOCALAPPDATA", nullptr);
    test::ScopedEnv no_prefix("WINEPREFIX", (folder.temp() / "no-prefix").c_str());
    EXPECT_EQ(run("settings_fix"), "ERR NO_LOGS_DIR");
    EXPECT_EQ(run("settings_check"), "null");
    EXPECT_EQ(run("settings_dismiss"), "null");
}

} // namespace
} // namespace bm

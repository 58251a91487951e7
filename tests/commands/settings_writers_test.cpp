// The commands that write settings.json, through the dispatcher, when the
// file is there and cannot be read: each saves the record whole, so one
// that took the failed read for "nothing saved" would overwrite the player's
// game folder and choices with nulls. Real folders and a loopback server;
// the read error is injected (the tests run as root).
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "files/download_fixture.hpp"
#include "files/verify.hpp"
#include "folders/markers.hpp"
#include "server/tokenstore.hpp"
#include "services/settings.hpp"
#include "support/command_harness.hpp"
#include "support/fs_faults.hpp"
#include "support/game_tree.hpp"
#include "support/http_server.hpp"
#include "support/outlives_background.hpp"
#include "support/temp_dir.hpp"

namespace bm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Fails every open of exactly `path` from the `from`-th on (1-based): the
// reads before it, and the writes through the temporary sibling, go ahead.
// What the file held when its read first failed is kept.
struct FailedOpens {
    FailedOpens(const fs::path& path, int from)
        : faults([path, from, this](platform::FsOp op, const fs::path& p) {
              if (op != platform::FsOp::Open || p != path || ++seen < from) return 0;
              if (seen == from) at_failure = test::read_text(path);
              return EIO;
          }) {}
    std::atomic<int> seen{0};
    std::string at_failure;
    test::FsFaults faults; // last: it ends before what its hook reads
};

class SettingsWriters;

struct Writer {
    const char* name;
    std::function<void(SettingsWriters&)> prepare;
    int failing_open; // which read of settings.json fails (and every one after it)
    std::function<std::string(SettingsWriters&)> write;
    bool answers_the_error; // else it answers as if nothing went wrong
    std::function<void(SettingsWriters&)> check;
};

void PrintTo(const Writer& writer, std::ostream* out) { *out << writer.name; }

class SettingsWriters : public test::OutlivesBackground, public ::testing::WithParamInterface<Writer> {
  public:
    void SetUp() override {
        ::setenv("HOME", (tmp / "home").c_str(), 1);
        ::setenv("QUILLANE_TESTS_ALLOW_TEMP", "1", 1);
        ::setenv("QUILLANE_TESTS_SEARCH_ROOTS", (tmp / "roots").c_str(), 1);
        ::setenv("LOCALAPPDATA", (tmp / "Local").c_str(), 1);
        ::unsetenv("QUILLANE_MANIFEST_FILE");
        fs::create_directories(tmp / "roots");
        state->config.server = server.base();
        state->token_store = std::make_shared<MemoryTokenStore>();
        state->settings_path = tmp / "data" / "settings.json";
        app.manage(state);

        test::make_managed_install(game);
        state->game.dir = game;
        state->game.source = app::GameDirSource::Saved;
        ASSERT_TRUE(save_settings({.game_dir = game, .settings_dismissed = "tok-1"}, state->settings_path));
    }

    // The manifest at the API and each file below /g.
    void serve_game() {
        json listed = json::array();
        for (const auto& [path, bytes] : files) {
            listed.push_back({{"path", path}, {"size", bytes.size()}, {"sha256", sha256_hex(bytes)}});
            server.file("/g/" + path, bytes);
        }
        server.reply(
            "/launcher/api/game-files", 200,
            json{{"version", 2}, {"release", "r1"}, {"sources", {server.url("/g")}}, {"files", listed}}.dump());
    }
    void install_to(const fs::path& target) {
        std::lock_guard lock(state->game_mutex);
        state->game.install_to = target;
    }

    std::string run(const std::string& name, json args = json::object()) {
        auto answer = test::call_command(app, name, std::move(args), 60s);
        return answer ? *answer : "ERR " + answer.error();
    }

    test::TempDir tmp;
    test::HttpServer server;
    std::shared_ptr<test::RecordingDesktop> desktop = std::make_shared<test::RecordingDesktop>();
    shell::AppHandle app = shell::AppHandle::headless(desktop);
    std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>();
    const fs::path game = tmp / "lib" / "Games" / "Calderine-CN";
    std::map<std::string, std::string> files{{std::string(GAME_EXE), "exe bytes"},
                                             {"Engine/a.bin", test::pseudo_random_bytes(3000, 1)}};
};

TEST_P(SettingsWriters, AWriterThatCannotReadTheFileFailsAndLeavesItAsItWas) {
    const Writer& writer = GetParam();
    writer.prepare(*this);
    std::string answer, at_failure;
    {
        FailedOpens failing(state->settings_path, writer.failing_open);
        answer = writer.write(*this);
        ASSERT_GE(failing.seen.load(), writer.failing_open) << answer;
        at_failure = failing.at_failure;
    }
    if (writer.answers_the_error)
        EXPECT_EQ(answer, fmt::format("ERR io: Input/output error ({})", state->settings_path.string()));
    else
        EXPECT_EQ(answer, "null");
    EXPECT_EQ(test::read_text(state->settings_path), at_failure) << "the file keeps every byte it had";
    EXPECT_EQ(load_settings(state->settings_path).settings_dismissed, "tok-1");
    if (writer.failing_open == 1) {
        EXPECT_EQ(load_settings(state->settings_path).game_dir, game);
    }
    writer.check(*this);
}

const fs::path kTarget = fs::path("Games") / "Calderine-CN";

const Writer kWriters[] = {
    {"UseGameDir", [](SettingsWriters& t) { test::make_managed_install(t.tmp / "other" / kTarget); }, 1,
     [](SettingsWriters& t) {
         return t.run("use_game_dir", json{{"path", (t.tmp / "other" / kTarget).string()}});
     },
     true, [](SettingsWriters& t) { EXPECT_EQ(app::current_game_dir(*t.state), t.game); }},
    {"PickInstallParentNamingAManagedInstallation",
     [](SettingsWriters& t) {
         test::make_managed_install(t.tmp / "place" / kTarget);
         t.desktop->queue_pick(t.tmp / "place");
     },
     1, [](SettingsWriters& t) { return t.run("pick_install_parent"); }, true,
     [](SettingsWriters& t) { EXPECT_EQ(app::current_game_dir(*t.state), t.game); }},
    {"StartDownloadRecordingItsTarget",
     [](SettingsWriters& t) {
         t.serve_game();
         t.install_to(t.tmp / "new" / kTarget);
     },
     1, [](SettingsWriters& t) { return t.run("start_download"); }, true,
     [](SettingsWriters& t) {
         EXPECT_FALSE(fs::exists(t.tmp / "new")) << "nothing fetched";
         EXPECT_FALSE(app::game_dir_snapshot(*t.state).installing);
     }},
    {"StartDownloadMakingTheInstallationTheGameFolder",
     [](SettingsWriters& t) {
         t.serve_game();
         t.install_to(t.tmp / "new" / kTarget);
     },
     2, [](SettingsWriters& t) { return t.run("start_download"); }, true,
     [](SettingsWriters& t) {
         EXPECT_TRUE(is_managed_game_dir(t.tmp / "new" / kTarget));
         EXPECT_EQ(app::current_game_dir(*t.state), t.game);
     }},
    {"StartCopyMakingTheCopyTheGameFolder",
     [](SettingsWriters& t) {
         test::make_game(t.tmp / "steam" / "Calderine");
         std::lock_guard lock(t.state->game_mutex);
         t.state->game.copy_from = t.tmp / "steam" / "Calderine";
     },
     1,
     [](SettingsWriters& t) {
         return t.run("start_copy", json{{"target", (t.tmp / "copy" / kTarget).string()}});
     },
     true,
     [](SettingsWriters& t) {
         EXPECT_TRUE(is_managed_game_dir(t.tmp / "copy" / kTarget));
         EXPECT_EQ(app::current_game_dir(*t.state), t.game);
     }},
    {"MoveGameRecordingTheNewPlace", [](SettingsWriters&) {}, 1,
     [](SettingsWriters& t) {
         return t.run("move_game", json{{"to", (t.tmp / "moved" / kTarget).string()}});
     },
     true,
     [](SettingsWriters& t) {
         EXPECT_TRUE(is_managed_game_dir(t.game)) << "renamed back";
         EXPECT_FALSE(fs::exists(t.tmp / "moved" / kTarget));
     }},
    {"SettingsDismiss",
     [](SettingsWriters& t) {
         test::write_text(t.tmp / "Local/MarrowgateGame/Saved/Config/WindowsClient/GameUserSettings.ini",
                          "[/Script/Engine.GameUserSettings]\nVersion=20\n");
     },
     1, [](SettingsWriters& t) { return t.run("settings_dismiss"); }, false, [](SettingsWriters&) {}},
    {"AStartFinishingAMoveWhoseFolderReachedItsNewPlace",
     [](SettingsWriters& t) {
         test::make_managed_install(t.tmp / "after" / kTarget);
         test::write_text(app::pending_move_path(*t.state), json{{"from", (t.tmp / "before" / kTarget).string()},
                                                                 {"to", (t.tmp / "after" / kTarget).string()}}
                                                                .dump());
     },
     1,
     [](SettingsWriters& t) {
         app::finish_pending_move(*t.state);
         return std::string("null");
     },
     false,
     [](SettingsWriters& t) {
         EXPECT_TRUE(fs::exists(app::pending_move_path(*t.state))) << "settled by a start that reads the file";
     }},
};

INSTANTIATE_TEST_SUITE_P(EachWriter, SettingsWriters, ::testing::ValuesIn(kWriters),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace bm

// The report preview commands: the entry list and one entry's redacted end,
// with the game's folders under a temp local application-data folder.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "platform/process.hpp"
#include "support/command_harness.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace bm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Commands look up the game's Saved folders under LOCALAPPDATA, which here points into the temp
// folder. Each test then plants the log, crash and network files it needs there.
class ReportPreviewCommands : public ::testing::Test {
  protected:
    // Handing the shared AppState to the app handle lets the preview commands read the game folder
    // that tests set on it.
    void SetUp() override { app.manage(state); }

    // On success this returns the command's answer text; on failure it returns "ERR " followed by
    // the error text. One EXPECT_EQ can therefore compare either outcome.
    std::string run(const std::string& name, json args) {
        auto answer = test::call_command(app, name, std::move(args));
        return answer ? *answer : "ERR " + answer.error();
    }
    // Parses report_preview's answer as an array and keeps each entry's name in the order the
    // command gave them.
    std::vector<std::string> listed(bool include_crash) {
        std::vector<std::string> out;
        for (const auto& e : json::parse(run("report_preview", {{"includeCrash", include_crash}})))
            out.push_back(e["name"]);
        return out;
    }

    // The events entry is listed where the build can gather it.
    static std::vector<std::string> with_events(std::vector<std::string> names) {
        // Whether the Windows events entry is listed depends on find_powershell. Appending it last
        // lets the same expected list hold on hosts with and without it.
        if (platform::find_powershell()) names.push_back("logs/windows-events.txt");
        return names;
    }

    test::TempDir tmp;
    // Members are initialised in declaration order, so tmp exists before its path is used here,
    // and desktop exists before app is built from it.
    test::ScopedEnv local{"LOCALAPPDATA", (tmp / "Local").c_str()};
    std::shared_ptr<test::RecordingDesktop> desktop = std::make_shared<test::RecordingDesktop>();
    shell::AppHandle app = shell::AppHandle::headless(desktop);
    std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>();
};

TEST_F(ReportPreviewCommands, ListAndContent) {
    // Three files are planted. The client log and the crash context sit under LOCALAPPDATA, while
    // the network log sits in a game folder that is not yet known to the state.
    tmp.write("Local/MarrowgateGame/Saved/Logs/QuillaneClient.log", "start\nsessionid=abc123\n");
    tmp.write("Local/MarrowgateGame/Saved/Crashes/UE4CC-Windows-1/CrashContext.runtime-xml", "<ctx/>");
    tmp.write("game/MarrowgateGame/Binaries/Win64/quillane_net.log", "net");

    // The crash entry appears only with includeCrash. The network log is absent until a game
    // folder is set.
    EXPECT_EQ(listed(false), with_events({"report-info.json", "logs/QuillaneClient.log"}));
    EXPECT_EQ(listed(true),
              with_events({"report-info.json", "logs/QuillaneClient.log", "crash/CrashContext.runtime-xml"}));
    // Members in their record order, as the page receives them.
    const auto raw = run("report_preview", {{"includeCrash", false}});
    // The size 23 is the byte count of "start\n" (6) plus "sessionid=abc123\n" (17). included
    // equals size and truncated is false because the whole file is taken.
    EXPECT_NE(raw.find(R"({"name":"logs/QuillaneClient.log","size":23,"included":23,"truncated":false,)"
                       R"("purpose":"游戏本体日志 + 大厅页报错 + 补丁 DLL 日志（排障主力）"})"),
              std::string::npos)
        << raw;

    // The content comes back as a JSON string. The session value is replaced by <redacted>, and
    // the trailing newline is gone.
    EXPECT_EQ(run("report_preview_content", {{"includeCrash", false}, {"name", "logs/QuillaneClient.log"}}),
              json("start\nsessionid=<redacted>").dump());
    // A name not on the current list is refused with the name echoed. The crash entry is readable
    // only when includeCrash is true.
    EXPECT_EQ(run("report_preview_content", {{"includeCrash", false}, {"name", "crash/CrashContext.runtime-xml"}}),
              "ERR config: no such item: crash/CrashContext.runtime-xml");
    EXPECT_EQ(run("report_preview_content", {{"includeCrash", true}, {"name", "crash/CrashContext.runtime-xml"}}),
              json("<ctx/>").dump());

    // The network log needs a game folder.
    EXPECT_EQ(run("report_preview_content", {{"includeCrash", false}, {"name", "logs/quillane_net.log"}}),
              "ERR config: no such item: logs/quillane_net.log");
    {
        // The game folder is written while game_mutex is held, the lock the state pairs with game.
        std::lock_guard lock(state->game_mutex);
        state->game.dir = tmp / "game";
    }
    // Once a game folder is set, the network log is listed third, after report-info.json and the
    // client log.
    EXPECT_EQ(listed(false).at(2), "logs/quillane_net.log");
    EXPECT_EQ(run("report_preview_content", {{"includeCrash", false}, {"name", "logs/quillane_net.log"}}),
              json("net").dump());
}

// Parent steps, absolute paths, a trailing newline and an embedded NUL all answer "no such item"
// with the name echoed. The last name is built with length 19, "logs/CLShield.log" (17) plus NUL
// plus 'x', so the NUL really reaches the command.
TEST_F(ReportPreviewCommands, NamesFromThePageNeverReachTheDisk) {
    tmp.write("Local/MarrowgateGame/Saved/Logs/CLShield.log", "k");
    tmp.write("Local/MarrowgateGame/Saved/secret.txt", "secret");
    const std::vector<std::string> names = {
        "logs/../secret.txt", "../secret.txt",       (tmp / "Local/MarrowgateGame/Saved/secret.txt").string(),
        "/etc/passwd",        "logs/CLShield.log\n", std::string("logs/CLShield.log\0x", 19)};
    for (const auto& name : names)
        EXPECT_EQ(run("report_preview_content", {{"includeCrash", true}, {"name", name}}),
                  "ERR config: no such item: " + name);
    const auto info =
        json::parse(run("report_preview_content", {{"includeCrash", false}, {"name", "report-info.json"}}));
    // report-info.json is not read from disk. Its content is a placeholder text, since the
    // document is built only at upload.
    EXPECT_TRUE(info.get<std::string>().starts_with("（上传时才生成）"));
}

// Without a game log folder (no Wine prefix yet) the report still goes out,
// so the list names what it will hold instead of refusing.
TEST_F(ReportPreviewCommands, ArgumentsAndMissingLogFolder) {
    // An empty object lacks includeCrash, and the content command also lacks name; both are
    // refused as invalid arguments before any file is looked at.
    EXPECT_TRUE(run("report_preview", json::object()).starts_with("ERR invalid args")) << run("report_preview", {});
    EXPECT_TRUE(run("report_preview_content", {{"includeCrash", true}}).starts_with("ERR invalid args"));
    tmp.write("game/MarrowgateGame/Binaries/Win64/quillane_net.log", "net");
    {
        std::lock_guard lock(state->game_mutex);
        state->game.dir = tmp / "game";
    }
    // With LOCALAPPDATA unset and WINEPREFIX pointing at a folder that does not exist, no game log
    // folder is found. The list still offers report-info.json and the network log from the game
    // folder.
    test::ScopedEnv no_local{"LOCALAPPDATA", nullptr};
    test::ScopedEnv no_prefix{"WINEPREFIX", (tmp / "no-prefix").c_str()};
    EXPECT_EQ(listed(true), with_events({"report-info.json", "logs/quillane_net.log"}));
    EXPECT_TRUE(json::parse(run("report_preview_content", {{"includeCrash", false}, {"name", "report-info.json"}}))
                    .get<std::string>()
                    .starts_with("（上传时才生成）"));
    EXPECT_EQ(run("report_preview_content", {{"includeCrash", false}, {"name", "logs/quillane_net.log"}}),
              json("net").dump());
}

} // namespace
} // namespace bm

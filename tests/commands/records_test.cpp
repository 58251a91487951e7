// The JSON the page receives: member order, explicit nulls, and the texts
// that are empty instead of null.
#include <gtest/gtest.h>

#include "app_state.hpp"
#include "commands/progress.hpp"
#include "commands/records.hpp"
#include "files/preferred_addresses.hpp"
#include "launch/runtime.hpp"

namespace bm {
namespace {

using namespace commands;

// Each case pairs the text a record actually writes with the text the page must receive, plus a
// label. The label goes to the failure message, so one failing case names itself among the many
// checked in one loop.
struct Golden {
    const char* what;
    std::string written;
    std::string expected;
};

// The record goes through json::to_value and is dumped without sorting, so the compared text keeps
// the members in record order, exactly as a reply carries them.
template <class T> std::string reply(const T& record) { return json::dump(json::to_value(record)); }

TEST(Records, GoldenReplies) {
    // The service state is filled by hand. Its state text is empty and is written as "" rather
    // than null, and the negative kick_at passes through unchanged. Title, message and the time
    // members keep their defaults, which appear as "" or null in the expected text.
    ServiceState service;
    service.state = "";
    service.version = 3;
    service.allow_play = false;
    service.kick_at = -5;

    // Optional members left as nullopt must come out as an explicit null, never omitted. For
    // example, InstallInfo's release and free_bytes print null, while a need_bytes of 0 stays 0.
    // UserView is built from three values, yet its reply carries remembered true as the record's
    // own default.
    const std::vector<Golden> cases = {
        {"GameDirInfo, nothing known", reply(app::GameDirInfo{}),
         R"({"dir":null,"source":null,"candidates":[],"copy_from":null,"copy_to":null,"installing":null,"install_to":null})"},
        {"GameDirInfo, full", reply(app::GameDirInfo{"/g/Calderine-CN", "saved", {"/a", "/b"}, "/c", "/d", "/e", "/f"}),
         R"({"dir":"/g/Calderine-CN","source":"saved","candidates":["/a","/b"],"copy_from":"/c","copy_to":"/d","installing":"/e","install_to":"/f"})"},
        {"InstallInfo", reply(InstallInfo{"/g", true, std::nullopt, 10, 4, 0, std::nullopt, false, "NO_SPACE: x"}),
         R"({"target":"/g","available":true,"release":null,"total_bytes":10,"remaining_bytes":4,"need_bytes":0,"free_bytes":null,"resuming":false,"problem":"NO_SPACE: x"})"},
        {"UninstallInfo", reply(UninstallInfo{"/g", 18446744073709551615ull}),
         R"({"dir":"/g","bytes":18446744073709551615})"},
        {"CopyPlan", reply(CopyPlan{"/s", "/t", 1, 2, 3, true, std::nullopt}),
         R"({"source":"/s","target":"/t","total_bytes":1,"need_bytes":2,"free_bytes":3,"resuming":true,"problem":null})"},
        {"MovePlan", reply(MovePlan{"/a", "/b", true, 7, std::nullopt, std::nullopt}),
         R"({"from":"/a","to":"/b","same_drive":true,"need_bytes":7,"free_bytes":null,"problem":null})"},
        {"CheckResult", reply(CheckResult{1, 2, 3, "r1"}),
         R"({"need_files":1,"need_bytes":2,"total_files":3,"release":"r1"})"},
        {"RuntimeCheck", reply(RuntimeCheck{{}, false}), R"({"missing":[],"installer":false})"},
        {"GameSettingsCheck", reply(GameSettingsCheck{true, std::nullopt, 4}),
         R"({"readonly":true,"version":null,"expected":4})"},
        {"UserView", reply(app::UserView{"u", "昵称", std::nullopt}),
         R"({"username":"u","nickname":"昵称","avatar_url":null,"remembered":true})"},
        {"RestoredSession, unknown user", reply(RestoredSession{}), R"({"user":null})"},
        {"RestoredSession", reply(RestoredSession{app::UserView{"u", "n", "https://i/a.png"}}),
         R"({"user":{"username":"u","nickname":"n","avatar_url":"https://i/a.png","remembered":true}})"},
        {"NetStatus, failed request", reply(NetStatus{}),
         R"({"ok":false,"players_online":0,"rtt_ms":null,"service":null})"},
        {"NetStatus with ServiceState", reply(NetStatus{true, 12, 30, service}),
         R"({"ok":true,"players_online":12,"rtt_ms":30,"service":{"state":"","title":"","message":"","starts_at":null,"ends_at":null,"kick_at":-5,"server_time":null,"version":3,"allow_play":false}})"},
        {"RelayCheck", reply(RelayCheck{"1.2.3.4", 5, std::nullopt, 0}),
         R"({"ip":"1.2.3.4","tcp_443":5,"tcp_80":null,"tcp_8080":0})"},
        {"UpdateInfo without notes", reply(UpdateInfo{"26.1201.1", "26.1115.1", "", true}),
         R"({"version":"26.1201.1","current":"26.1115.1","notes":"","optional":true})"},
        {"AppInfo before a game folder", reply(AppInfo{"26.1115.1", ""}), R"({"version":"26.1115.1","game_dir":""})"},
        {"ProgressEvent before a measurement",
         reply(ProgressEvent{"verify", 0, 0, std::nullopt, 1, 2, 3, 4, 0, std::nullopt}),
         R"({"phase":"verify","done":0,"total":0,"file":null,"checked":1,"check_total":2,"check_bytes":3,"check_bytes_total":4,"bps":0,"eta_secs":null})"},
        {"CopyProgress", reply(CopyProgress{1, 2, 3, 4, std::nullopt, 5, 6}),
         R"({"copied":1,"total":2,"files_done":3,"files_total":4,"file":null,"bytes_per_sec":5,"eta_secs":6})"},
    };
    // EXPECT_EQ does not stop the loop, so every case is checked and reported even after an
    // earlier one fails.
    for (const auto& c : cases)
        EXPECT_EQ(c.written, c.expected) << c.what;
}

// This record has its own to_json, and it is checked against the generic writer's sorted form as
// well. The two must agree on every value and differ only in member order.
TEST(Records, RuntimeInstallResultInBothForms) {
    RuntimeInstallResult r;
    // code is optional: a negative exit code such as -1 is written as a number, and after reset()
    // it is written as null.
    r.code = -1;
    r.result = "failed";
    r.secs = 9;
    r.missing = {"MSVCP140.dll"};
    EXPECT_EQ(r.to_json(), R"({"code":-1,"result":"failed","secs":9,"missing":["MSVCP140.dll"]})");
    // The context file writes the object value with its names sorted.
    EXPECT_EQ(json::dump(json::to_sorted(r.to_value())),
              R"({"code":-1,"missing":["MSVCP140.dll"],"result":"failed","secs":9})");
    // With the code reset and the list emptied, the members still appear, as null and []
    // respectively, rather than being dropped.
    r.code.reset();
    r.missing.clear();
    EXPECT_EQ(r.to_json(), R"({"code":null,"result":"failed","secs":9,"missing":[]})");
}

// to_sorted orders names alphabetically at every depth. That is why baseline comes before best,
// and why each probe's members run from bps to total_ms.
TEST(Records, PreferIpReportValueIsWrittenSorted) {
    PreferIpReport r;
    r.host = "dl.example";
    r.enabled = true;
    r.candidates = 2;
    // The baseline probe has no address, no duration and no speed, so those print null beside its
    // group, connect time and error. prefer_updated_at is never set and prints null.
    r.baseline = PreferIpProbe{std::nullopt, "dns", 10, std::nullopt, std::nullopt, std::nullopt, "timeout"};
    r.measured = {PreferIpProbe{"1.1.1.1", "g", 5, 50, 1000, "HKG", std::nullopt}};
    r.best = {"1.1.1.1"};
    r.elapsed_ms = 77;
    EXPECT_EQ(
        json::dump(json::to_sorted(report_json_or_null(r))),
        R"({"baseline":{"bps":null,"colo":null,"connect_ms":10,"err":"timeout","group":"dns","ip":null,"total_ms":null},)"
        R"("best":["1.1.1.1"],"candidates":2,"elapsed_ms":77,"enabled":true,"host":"dl.example",)"
        R"("measured":[{"bps":1000,"colo":"HKG","connect_ms":5,"err":null,"group":"g","ip":"1.1.1.1","total_ms":50}],)"
        R"("prefer_updated_at":null})");
    // A value the writer refuses makes the whole report null.
    r.measured[0].err = std::string("bad \xff byte");
    // One string that is not valid UTF-8 anywhere in the report turns the whole value into null
    // instead of a partial object.
    EXPECT_TRUE(report_json_or_null(r).is_null());
}

// problem_text passes nullopt through as nullopt. Otherwise it writes the error's code, a colon
// and a space, then its message.
TEST(Records, ProblemTextIsCodeColonMessage) {
    EXPECT_EQ(problem_text(std::nullopt), std::nullopt);
    EXPECT_EQ(problem_text(CloneError::target_contains_source("/x")), "TARGET_NESTED: 请换一个位置");
    // 3,221,225,472 and 1,073,741,824 bytes print as 3.22 GB and 1.07 GB, that is, in units of
    // 10^9 bytes with two decimals.
    EXPECT_EQ(problem_text(CloneError::no_space(3221225472ull, 1073741824ull)),
              "NO_SPACE: 磁盘空间不足：需要 3.22 GB，可用 1.07 GB");
}

TEST(Records, PathsKeepTheirSlashesAndBadBytesBecomeReplacementCharacters) {
    // Slashes of either kind are kept as given; display_path does not normalise separators.
    EXPECT_EQ(app::display_path("/home/p/Games/Calderine-CN"), "/home/p/Games/Calderine-CN");
    EXPECT_EQ(app::display_path("dir\\name"), "dir\\name");
    // Each invalid byte becomes U+FFFD, written as the three bytes EF BF BD. The two bad bytes
    // here give two replacement characters, and the slashes around them stay.
    EXPECT_EQ(app::display_path(std::string("/g/\xff\xfe/x")), "/g/\xEF\xBF\xBD\xEF\xBF\xBD/x");
    // A reply carrying such a path is valid JSON.
    EXPECT_EQ(reply(AppInfo{"26.1115.1", app::display_path(std::string("/g\xc3"))}),
              "{\"version\":\"26.1115.1\",\"game_dir\":\"/g\xEF\xBF\xBD\"}");
}

} // namespace
} // namespace bm

// The self-update commands: the endpoint lookup, the paced progress events,
// and an update installed through the command host.
#include "commands/update.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <thread>

#include "build_keys.hpp"
#include "support/command_harness.hpp"
#include "support/http_server.hpp"
#include "support/log_lines.hpp"
#include "support/minisign_signer.hpp"
#include "support/temp_dir.hpp"

namespace bm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

std::string release(std::string_view version, std::string_view url, std::string_view signature,
                    std::string_view extra = "") {
    return fmt::format(R"({{"version":"{}","url":"{}","signature":{}{}}})", version, url, json(signature).dump(),
                       extra);
}

class UpdateCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        state->updater_key = key.public_key_setting();
        app.manage(state);
    }
    test::CommandAnswer call(const std::string& name) { return test::call_command(app, name); }

    test::HttpServer server;
    test::MinisignKey key;
    std::shared_ptr<test::RecordingDesktop> desktop = std::make_shared<test::RecordingDesktop>();
    shell::AppHandle app = shell::AppHandle::headless(desktop);
    std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>();
};

TEST_F(UpdateCommands, EmptyListAnswersNullAndLogsNothing) {
    EXPECT_EQ(call("check_update"), "null");
    EXPECT_EQ(call("install_update"), "null");
    EXPECT_TRUE(test::logged_lines_with("update check via").empty());
}

TEST_F(UpdateCommands, FirstAnswerDecidesAndFailuresAreLoggedByHost) {
    server.reply("/broken", 500, "{}");
    server.reply("/none", 204, "");
    server.reply("/offer", 200, release("27.1.1", "http://x/p", "s"));
    state->update_endpoints = {"not a url", server.url("/broken/{{target}}/{{arch}}/{{current_version}}"),
                               server.url("/none"), server.url("/offer")};
    EXPECT_EQ(call("check_update"), "null");
    EXPECT_EQ(server.request_count("/offer"), 0u);
    const auto lines = test::logged_lines_with("update check via");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("failed (trying next): relative URL without a base"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(fmt::format("update check via {} failed (trying next): Could not fetch a valid release "
                                        "JSON from the remote",
                                        server.base().substr(7))),
              std::string::npos)
        << lines[1];
    EXPECT_EQ(server.request_count("/broken/linux/x86_64/26.1115.1"), 1u);
}

TEST_F(UpdateCommands, OfferBecomesUpdateInfo) {
    struct Row {
        std::string extra;
        std::string info;
    } rows[] = {
        {R"(,"notes":"新版本","optional":true)",
         R"({"version":"27.1.1","current":"26.1115.1","notes":"新版本","optional":true})"},
        {R"(,"optional":"true")", R"({"version":"27.1.1","current":"26.1115.1","notes":"","optional":false})"},
        {R"(,"notes":null,"optional":1)", R"({"version":"27.1.1","current":"26.1115.1","notes":"","optional":false})"},
    };
    for (const auto& r : rows) {
        server.reply("/offer", 200, release("27.1.1", "http://x/p", "s", r.extra));
        state->update_endpoints = {server.url("/offer")};
        EXPECT_EQ(call("check_update"), r.info) << r.extra;
    }
}

// Every endpoint is asked in turn, each within its own limit: endpoints that
// trickle (a byte every 100 ms, so the idle limit never trips) cost the
// lookup their limit each and never keep a later endpoint from answering.
TEST_F(UpdateCommands, ALookupAsksEveryEndpointWithItsOwnLimitAndFreesTheInstaller) {
    for (const char* path : {"/slow1", "/slow2", "/slow3"})
        server.file(path, "{\"version\":\"27.1.1\"," + std::string(1000, ' ') + "}", {{.throttle_bps = 10}});
    server.reply("/offer", 200, release("27.1.1", "http://x/p", "s"));
    state->update_endpoints = {server.url("/slow1"), server.url("/slow2"), server.url("/slow3"), server.url("/offer")};
    state->update_limits = {.check = 1000ms, .idle = 1000ms};

    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(call("check_update"), R"({"version":"27.1.1","current":"26.1115.1","notes":"","optional":false})");
    // The HTTP client ends a request on a millisecond clock of its own: its
    // "after 1000 milliseconds" has measured 999.86 ms on ours.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 2900ms);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 12s);
    const auto lines = test::logged_lines_with("update check via");
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& line : lines)
        EXPECT_NE(line.find("timed out"), std::string::npos) << line;
    EXPECT_EQ(server.request_count("/offer"), 1u);
    state->update_endpoints = {server.url("/slow1"), server.url("/slow2"), server.url("/slow3")};

    // An installation waits on the same lookup; a second one meanwhile is
    // refused, and once the first has given up a later one runs again.
    test::CommandAnswer first;
    std::thread installing([&] { first = call("install_update"); });
    ASSERT_TRUE(test::wait_until([&] { return server.request_count("/slow1") == 2; }));
    const auto second = call("install_update");
    installing.join();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "BUSY");
    EXPECT_EQ(first, "null");
    EXPECT_EQ(call("install_update"), "null");
}

TEST(UpdateProgressPacer, OneEventPer200msFirstChunkAlways) {
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    commands::UpdateProgressPacer pacer([&] { return now; });
    auto sent = [](const std::optional<bm::json::OValue>& p) { return p ? p->dump() : std::string("-"); };
    EXPECT_EQ(sent(pacer.on_chunk(100, 1000)), R"({"done":100,"total":1000})");
    now += std::chrono::milliseconds(199);
    EXPECT_EQ(sent(pacer.on_chunk(100, 1000)), "-");
    now += std::chrono::milliseconds(1);
    EXPECT_EQ(sent(pacer.on_chunk(100, 1000)), R"({"done":300,"total":1000})");
    now += std::chrono::seconds(5);
    EXPECT_EQ(sent(pacer.on_chunk(7, std::nullopt)), R"({"done":307,"total":null})");
}

// The whole road through the command host: a signed package is downloaded,
// verified, started from a private folder with the passive flag, and the
// launcher ends.
class UpdateThroughTheHost : public ::testing::Test {
  protected:
    void SetUp() override {
        server.reply("/launcher/api/ping", 200, R"({"e":"NONE","d":"pong"})");
        package = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (tmp / "marker.tmp").string() + "'\nmv '" +
                  (tmp / "marker.tmp").string() + "' '" + (tmp / "marker").string() + "'\n";
        server.file("/pkg", package);
        tmp.write("launcher.json", fmt::format(R"({{"server":"{}/","update_url":"{}"}})", server.base(),
                                               server.url("/update/{{target}}/{{arch}}/{{current_version}}")));
        fs::create_directories(tmp / "roots");
    }
    std::map<std::string, std::string> env() const {
        return {{"HOME", (tmp / "home").string()},
                {"QUILLANE_TESTS_SEARCH_ROOTS", (tmp / "roots").string()},
                {"BM_COMMAND_HOST_UPDATER_KEY", key.public_key_setting()}};
    }
    void offer(std::string_view signature) {
        server.reply("/update/linux/x86_64/26.1115.1", 200, release("27.1.1", server.url("/pkg"), signature));
    }
    bool staged_anything() const {
        for (const auto& e : fs::directory_iterator(tmp / "data"))
            if (e.path().filename().string().starts_with("update-")) return true;
        return false;
    }

    test::HttpServer server;
    test::TempDir tmp;
    test::MinisignKey key;
    std::string package;
};

TEST_F(UpdateThroughTheHost, SignedPackageRunsPassiveAndTheLauncherEnds) {
    offer(key.signature_text(package, {.trusted_comment = "timestamp:1\tversion:27.1.1"}));
    test::CommandHost host(tmp / "launcher.json", tmp / "data", env());
    ASSERT_TRUE(host.ready()) << json(host.lines()).dump();
    host.send(json{{"id", 1}, {"cmd", "install_update"}});
    const auto exited = host.wait_for([](const json& l) { return l.contains("exit"); });
    ASSERT_EQ(exited, json::parse(R"({"exit":0})")) << json(host.lines()).dump();
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(tmp / "marker"); }));
    const std::string args = test::read_text(tmp / "marker");
    EXPECT_TRUE(args.starts_with("--passive\n--launcher\n")) << args;
    EXPECT_NE(args.find("\n--pid\n"), std::string::npos) << args;

    // Progress, then "installing", and no answer to the command.
    std::vector<json> events;
    for (const auto& l : host.lines())
        if (l.contains("event")) events.push_back(l);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front()["payload"]["total"], package.size());
    EXPECT_EQ(events.back(), json::parse(R"({"event":"update-progress","payload":{"phase":"installing"}})"));
    for (const auto& l : host.lines())
        EXPECT_FALSE(l.contains("id")) << l.dump();
    EXPECT_EQ(host.finish(), 0);
}

// A build without an update key (the installed launcher's default) can
// install nothing, so it is offered nothing: the endpoint is never asked,
// nothing is downloaded, and the log says so once for the run, not as a
// failed lookup at every check.
TEST_F(UpdateThroughTheHost, ABuildWithoutAKeyIsOfferedNothing) {
    if (!app::built_updater_pubkey().empty()) GTEST_SKIP() << "this build has an update key";
    offer(key.signature_text(package, {.trusted_comment = "version:27.1.1"}));
    auto keyless = env();
    keyless.erase("BM_COMMAND_HOST_UPDATER_KEY");
    test::CommandHost host(tmp / "launcher.json", tmp / "data", keyless);
    ASSERT_TRUE(host.ready()) << json(host.lines()).dump();
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(host.call("check_update")["value"].is_null());
    EXPECT_TRUE(host.call("install_update")["value"].is_null());
    EXPECT_EQ(server.request_count("/update/linux/x86_64/26.1115.1"), 0u);
    EXPECT_EQ(server.request_count("/pkg"), 0u);
    EXPECT_EQ(host.finish(), 0);
    const std::string log = test::read_text(tmp / "data" / "logs" / "launcher.log");
    EXPECT_EQ(log.find("update check via"), std::string::npos) << log;
    const std::string line = "no update key in this build: updates are neither looked up nor installed";
    const auto first = log.find(line);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
}

TEST_F(UpdateThroughTheHost, BadSignatureLeavesTheLauncherRunningAndNothingWritten) {
    offer(key.signature_text(package + "tampered", {.trusted_comment = "version:27.1.1"}));
    test::CommandHost host(tmp / "launcher.json", tmp / "data", env());
    ASSERT_TRUE(host.ready()) << json(host.lines()).dump();
    const auto answer = host.call("install_update");
    EXPECT_EQ(answer["ok"], false) << answer.dump();
    const std::string refusal = answer["error"].get<std::string>();
    EXPECT_NE(refusal.find("signature does not verify"), std::string::npos);
    // The page tells it in words of its own; the refusal itself stays in the log.
    const std::string log = test::read_text(tmp / "data" / "logs" / "launcher.log");
    EXPECT_NE(log.find("install_update failed: " + refusal), std::string::npos) << log;
    EXPECT_FALSE(staged_anything());
    // Still alive and answering.
    EXPECT_EQ(host.call("check_update")["value"]["version"], "27.1.1");
    EXPECT_EQ(host.finish(), 0);
    EXPECT_FALSE(fs::exists(tmp / "marker"));
}

} // namespace
} // namespace bm

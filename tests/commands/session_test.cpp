// The session commands against a loopback API server: what happens to the
// stored token, what is sent, and that a login code never reaches the log.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>

#include "app_state.hpp"
#include "fingerprint/services.hpp"
#include "server/tokenstore.hpp"
#include "services/background.hpp"
#include "services/log.hpp"
#include "signin.hpp"
#include "support/command_harness.hpp"
#include "support/http_server.hpp"
#include "support/log_lines.hpp"
#include "support/outlives_background.hpp"
#include "support/temp_dir.hpp"

namespace bm {
namespace {

using nlohmann::json;

const char* kUser = R"({"id":"7","username":"ada","nickname":"Ada","avatar_url":"  https://img/a.png "})";

std::string envelope(std::string_view data) { return fmt::format(R"({{"e":"NONE","d":{}}})", data); }
std::string refusal(std::string_view code) { return fmt::format(R"({{"e":"{}","d":"no"}})", code); }

// The device report that a restored or new session starts counts into the
// fixture from a thread of its own.
class Session : public test::OutlivesBackground {
  protected:
    void SetUp() override {
        state->config.server = server.base();
        state->token_store = store;
        state->stored_token_usable = true;
        state->fingerprint = std::make_shared<CountedReports>(this);
        app.manage(state);
    }

    std::string run(const std::string& name, json args = json::object()) {
        auto answer = test::call_command(app, name, std::move(args));
        return answer ? *answer : "ERR " + answer.error();
    }

    test::HttpServer server;
    std::shared_ptr<MemoryTokenStore> store = std::make_shared<MemoryTokenStore>();
    std::shared_ptr<test::RecordingDesktop> desktop = std::make_shared<test::RecordingDesktop>();
    shell::AppHandle app = shell::AppHandle::headless(desktop);
    std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>();
    std::atomic<int> reports{0};
    std::vector<std::string> reports_with;

  private:
    struct CountedReports : NoFingerprint {
        explicit CountedReports(Session* session) : session(session) {}
        void device_report_task(const ApiClient&, const std::string& token) override {
            session->reports_with.push_back(token); // one report thread at most, so no race on the list
            ++session->reports;
        }
        Session* session;
    };
};

TEST_F(Session, RestoreAnswersByTheServersVerdict) {
    struct Case {
        std::string reply;
        std::string answer;
        bool token_kept;
    };
    const std::vector<Case> cases{
        {envelope(kUser),
         R"({"user":{"username":"ada","nickname":"Ada","avatar_url":"https://img/a.png","remembered":true}})", true},
        {refusal("AUTH"), "null", false},
        {refusal("BANNED"), "null", false},
        {refusal("auth"), R"({"user":null})", true},
        {refusal("AUTHX"), R"({"user":null})", true},
        {refusal("BUSY"), R"({"user":null})", true},
        {"<html>down</html>", R"({"user":null})", true},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(store->set("tok-1"));
        server.reply("/auth/me", 200, c.reply);
        EXPECT_EQ(run("restore_session"), c.answer) << c.reply;
        EXPECT_EQ(store->get().has_value(), c.token_kept) << c.reply;
        const auto requests = server.requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.back().header("x-access-token").value_or(""), "tok-1") << c.reply;
    }
}

TEST_F(Session, RestoreWithoutAUsableTokenAsksNothing) {
    EXPECT_EQ(run("restore_session"), "null"); // no token stored
    ASSERT_TRUE(store->set("tok-1"));
    state->stored_token_usable = false;
    EXPECT_EQ(run("restore_session"), "null");
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Session, RestoreKeepsTheTokenWhenTheServerIsUnreachable) {
    state->config.server = test::closed_port_base();
    ASSERT_TRUE(store->set("tok-1"));
    EXPECT_EQ(run("restore_session"), R"({"user":null})");
    EXPECT_EQ(store->get(), "tok-1");
    ASSERT_TRUE(wait_background_idle(test::kLoadedDeadline));
    EXPECT_EQ(reports, 0) << "no device report without a restored session";
}

TEST_F(Session, TwoRestoresStartOneDeviceReport) {
    server.reply("/auth/me", 200, envelope(kUser));
    ASSERT_TRUE(store->set("tok-1"));
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(run("restore_session"),
                  R"({"user":{"username":"ada","nickname":"Ada","avatar_url":"https://img/a.png","remembered":true}})");
    ASSERT_TRUE(wait_background_idle(test::kLoadedDeadline));
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(reports_with, std::vector<std::string>{"tok-1"});
}

// The backend changes no character but a-z: a code holding full-width
// letters or digits (the page turns them into plain forms before it calls)
// is refused before any request, and no code or token reaches the log file.
TEST_F(Session, FullWidthCodeIsRefusedAndNoSecretReachesTheLogFile) {
    test::TempDir logs;
    init_logging(logs.path());
    server.reply("/auth/kook-bot/redeem", 200,
                 envelope(fmt::format(R"({{"token":"tok-secret-9","expires_at":9,"user":{}}})", kUser)));
    server.reply("/auth/me", 200, envelope(kUser));
    EXPECT_EQ(run("kook_redeem", {{"code", "\uff41\uff42 cd\u3000\uff25f \uff12\uff13"}}),
              "ERR KOOK_CODE_FORMAT: bad login code format");
    EXPECT_EQ(server.request_count("/auth/kook-bot/redeem"), 0u) << "a bad code is never sent";
    EXPECT_EQ(run("kook_redeem", {{"code", "ab cd\u3000ef 23"}}),
              R"({"username":"ada","nickname":"Ada","avatar_url":"https://img/a.png","remembered":false})");
    ASSERT_EQ(server.request_count("/auth/kook-bot/redeem"), 1u);
    EXPECT_EQ(json::parse(server.requests().back().body)["code"], "ABCDEF23");
    EXPECT_EQ(store->get(), "tok-secret-9");
    EXPECT_NE(run("restore_session"), "null");
    EXPECT_EQ(run("kook_redeem", {{"code", "abcdef2i"}}), "ERR KOOK_CODE_FORMAT: bad login code format");
    EXPECT_EQ(server.request_count("/auth/kook-bot/redeem"), 1u) << "a bad code is never sent";
    ASSERT_TRUE(wait_background_idle(test::kLoadedDeadline));

    const auto file = test::read_text(logs / "launcher.log");
    EXPECT_NE(file.find("kook redeem: ok"), std::string::npos) << file;
    for (const char* secret : {"ABCDEF23", "abcdef2i", "ABCDEF2I", "tok-secret-9"})
        EXPECT_EQ(file.find(secret), std::string::npos) << secret << " in\n" << file;
}

TEST_F(Session, TypedCodeIsSentNormalisedAndTheTokenKept) {
    server.reply("/auth/kook-bot/redeem", 200,
                 envelope(fmt::format(R"({{"token":"tok-new","expires_at":9,"user":{}}})", kUser)));
    // Lower case, blanks and a line break between the characters.
    EXPECT_EQ(run("kook_redeem", {{"code", " abcd\u3000ef\n23 "}}),
              R"({"username":"ada","nickname":"Ada","avatar_url":"https://img/a.png","remembered":false})");
    ASSERT_EQ(server.request_count("/auth/kook-bot/redeem"), 1u);
    const auto body = json::parse(server.requests().back().body);
    EXPECT_EQ(body["code"], "ABCDEF23");
    EXPECT_TRUE(body.contains("device_fp") || body.contains("device_fp_err")) << body.dump();
    EXPECT_EQ(store->get(), "tok-new");
    EXPECT_FALSE(test::logged_lines_with("kook redeem: ok").empty());
    for (const auto& line : test::logged_lines_with(""))
        EXPECT_EQ(line.find("ABCDEF23"), std::string::npos) << line;
    for (const auto& line : test::logged_lines_with("tok-new"))
        ADD_FAILURE() << line;
}

TEST_F(Session, BadCodesAreRefusedLocallyWithTheirCharacterCount) {
    struct Case {
        std::string code;
        std::size_t chars;
    };
    const std::vector<Case> cases{
        {"ABCDEF2", 7},
        {"ABCDEF234", 9},
        {"ABCDEFGI", 8},
        {"ABCDEFGL", 8},
        {"ABCDEFGO", 8},
        {"ABCDEFG0", 8},
        {"ABCDEFG1", 8},
        {"ééé", 3},
        {std::string(257, 'A'), 257},
        {"ABCD EFGH" + std::string(250, ' '), 259},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run("kook_redeem", {{"code", c.code}}), "ERR KOOK_CODE_FORMAT: bad login code format");
        EXPECT_FALSE(
            test::logged_lines_with(fmt::format("kook redeem: bad format (len {}), not sent", c.chars)).empty())
            << c.code;
    }
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Session, FailedRedeemGivesTheWholeTextAndLogsOnlyTheCode) {
    server.reply("/auth/kook-bot/redeem", 200, R"({"e":"CODE_USED","d":{"left":2}})");
    EXPECT_EQ(run("kook_redeem", {{"code", "ABCDEF23"}}), R"(ERR CODE_USED: {"left":2})");
    EXPECT_FALSE(test::logged_lines_with("kook redeem: failed CODE_USED").empty());
    EXPECT_TRUE(test::logged_lines_with("left").empty());

    state->config.server = test::closed_port_base();
    const auto answer = run("kook_redeem", {{"code", "ABCDEF23"}});
    EXPECT_TRUE(answer.starts_with("ERR network: ")) << answer;
    EXPECT_FALSE(test::logged_lines_with("kook redeem: failed network").empty());
    EXPECT_EQ(store->get(), std::nullopt);
}

TEST_F(Session, ClipboardOffersOnlyALoginCode) {
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases{
        {"  \n ab cd ef 23 \r\n", R"("ABCDEF23")"},
        {"\uff21\uff22\uff23\uff24\uff25\uff26\uff12\uff13", "null"}, // full-width
        {"hello world", "null"},
        {std::nullopt, "null"},
        {std::string("ABCD\x01"
                     "EF23"),
         "null"},
        {std::string(1 << 20, 'A'), "null"},
    };
    for (const auto& [text, answer] : cases) {
        desktop->set_clipboard(text);
        EXPECT_EQ(run("kook_clipboard_code"), answer);
    }
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Session, LogoutAlwaysForgetsTheToken) {
    server.reply("/auth/logout", 200, envelope("{}"));
    ASSERT_TRUE(store->set("tok-1"));
    EXPECT_EQ(run("logout"), "null");
    ASSERT_EQ(server.request_count("/auth/logout"), 1u);
    EXPECT_EQ(server.requests().back().header("x-access-token").value_or(""), "tok-1");
    EXPECT_EQ(store->get(), std::nullopt);

    EXPECT_EQ(run("logout"), "null"); // nothing stored: nothing sent
    EXPECT_EQ(server.request_count("/auth/logout"), 1u);

    state->config.server = test::closed_port_base();
    ASSERT_TRUE(store->set("tok-2"));
    EXPECT_EQ(run("logout"), "null");
    EXPECT_EQ(store->get(), std::nullopt);
}

} // namespace
} // namespace bm

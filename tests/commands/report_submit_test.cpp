// The problem report's command and job against a loopback server: the
// argument checks, the one-at-a-time flag, the progress events, the retry
// after a network failure, the archive the server receives, and that no
// archive stays behind whatever happens.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <random>
#include <thread>

#include <openssl/evp.h>

#include "app_state.hpp"
#include "base/version.hpp"
#include "commands/report_submit.hpp"
#include "server/report_upload.hpp"
#include "services/log.hpp"
#include "support/command_harness.hpp"
#include "support/fresh_process.hpp"
#include "support/http_server.hpp"
#include "support/log_lines.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_cert.hpp"
#include "support/zip_check.hpp"

namespace bm {
namespace {

using namespace std::chrono_literals;
using commands::ReportJobInput;
using commands::ReportJobTimings;
using nlohmann::json;

// Planted after "token=" in the game log. The archive checks later search the received zip for
// this exact text.
constexpr const char* kSecret = "d4c689c23323a0ad9462a53a10fdaae2f24bdc701ac94c07";

// A desktop whose data folder is the test's.
class DataDesktop : public test::RecordingDesktop {
  public:
    explicit DataDesktop(std::filesystem::path data) : data_(std::move(data)) {}
    // The report job writes its archive under report-tmp in this folder. An empty path answers a
    // config error instead.
    Result<std::filesystem::path> data_dir() const override {
        if (data_.empty()) return fail(CoreError::config("no data folder"));
        return data_;
    }

  private:
    std::filesystem::path data_;
};

// EVP_DecodeBlock counts padding as output bytes, so the '=' count is subtracted. For example,
// "YQ==" decodes to 3 bytes, and 3 minus 2 leaves 1.
std::string unbase64(const std::string& b64) {
    std::string out(b64.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    const std::size_t pad = b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

class ReportSubmit : public ::testing::Test {
  protected:
    void SetUp() override {
        // Every test starts with one game log holding the secret, and with a hosts file under a
        // fake SystemRoot. It also gets status and hosts routes, a report route answering R-1, and
        // a memory token store, so signed-in state can be set per test.
        logs = tmp / "local/MarrowgateGame/Saved/Logs";
        tmp.write("local/MarrowgateGame/Saved/Logs/MarrowgateGame.log",
                  std::string("[2026.11.15] LogInit: start\nLogNet: token=") + kSecret + "\nLogExit: bye\n");
        tmp.write("win/System32/drivers/etc/hosts", "127.0.0.1 localhost\n10.0.0.1 api.brightmere.cn\n");
        server.reply("/launcher/api/hosts", 200, R"({"e":"NONE","domains":[]})");
        server.reply("/launcher/api/status", 200, R"({"ok":true})");
        accept("R-1");
        // The configured server ends in "/", while the job inputs built below use server.base()
        // without it.
        state->config.server = server.base() + "/";
        state->token_store = std::make_shared<MemoryTokenStore>();
        app.manage(state);
    }

    // The report route answers `code` from now on.
    void accept(const std::string& code) {
        // The job takes its answer from d.code of a reply whose e is "NONE". Calling this again
        // replaces the route's reply for later uploads.
        server.reply("/launcher/api/report", 200, json{{"e", "NONE"}, {"d", {{"code", code}}}}.dump());
    }

    // No token means the upload is made signed out. The first test passes one and sees it both as
    // a header and as logged_in true.
    ReportJobInput input(std::optional<std::string> token = std::nullopt) {
        ReportJobInput in{app,          server.base(),    "大厅卡住了", logs,      tmp / "data",
                          std::nullopt, std::move(token), false,        Kind::Hang};
        return in;
    }

    // A two-second relay wait and a 50 ms retry delay keep failing cases short. Other timings keep
    // their defaults.
    static ReportJobTimings fast() {
        ReportJobTimings t;
        t.relay_wait = 2s;
        t.retry_delay = 50ms;
        return t;
    }

    std::vector<json> progress() const {
        std::vector<json> out;
        for (const auto& e : desktop->events())
            if (e.name == "report-progress") out.push_back(json::parse(e.payload_json));
        return out;
    }

    // The payloads as sent, members in their order.
    std::vector<std::string> progress_texts() const {
        std::vector<std::string> out;
        for (const auto& e : desktop->events())
            if (e.name == "report-progress") out.push_back(e.payload_json);
        return out;
    }

    // Consecutive repeats are collapsed, so collecting followed by many uploading events reads as
    // {"collecting", "uploading"}.
    std::vector<std::string> phases() const {
        std::vector<std::string> out;
        for (const auto& p : progress()) {
            auto phase = p["phase"].get<std::string>();
            if (out.empty() || out.back() != phase) out.push_back(std::move(phase));
        }
        return out;
    }

    std::vector<std::filesystem::path> archives_left() const {
        std::vector<std::filesystem::path> out;
        std::error_code ec;
        // Through the error_code overload, a report-tmp folder that was never created counts as
        // empty instead of throwing.
        for (const auto& e : std::filesystem::directory_iterator(tmp / "data/report-tmp", ec))
            out.push_back(e.path());
        return out;
    }

    std::vector<test::LoggedRequest> uploads() const {
        std::vector<test::LoggedRequest> out;
        for (auto& r : server.requests())
            if (r.path == "/launcher/api/report") out.push_back(std::move(r));
        return out;
    }

    test::TempDir tmp;
    test::ScopedEnv local{"LOCALAPPDATA", (tmp / "local").c_str()};
    test::ScopedEnv root{"SystemRoot", (tmp / "win").c_str()};
    std::filesystem::path logs;
    test::HttpServer server;
    std::shared_ptr<DataDesktop> desktop = std::make_shared<DataDesktop>(tmp / "data");
    shell::AppHandle app = shell::AppHandle::headless(desktop);
    std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>();
};

TEST_F(ReportSubmit, SendsTheRedactedArchiveAndAnswersTheCode) {
    // A log that packs badly, so the upload takes a few hundred reads.
    std::mt19937 gen(7);
    std::string noise(4 << 20, 'g');
    for (std::size_t i = 0; i < noise.size(); ++i)
        noise[i] = i % 100 == 99 ? '\n' : static_cast<char>('g' + gen() % 20);
    tmp.write("local/MarrowgateGame/Saved/Logs/cl_client.log", noise);

    const auto started = std::chrono::steady_clock::now();
    // Calling the job directly, rather than the command, means no "done" event is expected below.
    const auto code = commands::report_submit_job(input("tok-123"), fast());
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(*code, "R-1");

    const auto sent = uploads();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("x-access-token"), "tok-123");
    EXPECT_EQ(sent[0].header("content-type"), "application/zip");
    // x-report-meta carries base64-encoded JSON, hence unbase64 before parsing.
    const auto meta = json::parse(unbase64(*sent[0].header("x-report-meta")));
    EXPECT_EQ(meta["kind"], "hang");
    EXPECT_EQ(meta["note"], "大厅卡住了");
    EXPECT_EQ(meta["client_version"], kLauncherVersion);
    EXPECT_EQ(meta["info"]["logged_in"], true);
    // files counts the two logs. The archive itself holds three entries, since report-info.json is
    // added first.
    EXPECT_EQ(meta["info"]["files"], 2);
    EXPECT_EQ(meta["info"]["zip_bytes"], sent[0].body.size());

    // What the server got is a sound archive that starts with the document
    // and never holds the planted secret.
    const auto zip = tmp.write("received.zip", sent[0].body);
    // Python reads the archive independently and lists any entry containing the secret. containing
    // must stay empty.
    const auto facts = test::python_zip_facts(zip, kSecret);
    ASSERT_TRUE(facts.readable);
    EXPECT_FALSE(facts.bad);
    ASSERT_EQ(facts.entries.size(), 3u);
    EXPECT_EQ(facts.entries[0].name, "report-info.json");
    EXPECT_EQ(facts.entries[1].name, "logs/cl_client.log");
    EXPECT_EQ(facts.entries[2].name, "logs/MarrowgateGame.log");
    EXPECT_TRUE(facts.containing.empty());

    // collecting, then uploading ending with the whole archive; the command
    // (not the job) sends "done".
    EXPECT_EQ(phases(), (std::vector<std::string>{"collecting", "uploading"}));
    const auto last = progress().back();
    EXPECT_EQ(last["done"], last["total"]);
    EXPECT_EQ(last["total"], sent[0].body.size());
    EXPECT_EQ(progress_texts().front(), R"({"phase":"collecting","done":0,"total":0})");
    // At most one "uploading" per 100 ms, besides the one for the last byte.
    const auto all = progress();
    // Only uploading events sent before the last byte are counted. A 450 ms job, for example, may
    // send at most 1 + 4 = 5 of them.
    const auto paced = std::count_if(
        all.begin(), all.end(), [](const json& p) { return p["phase"] == "uploading" && p["done"] != p["total"]; });
    EXPECT_GE(paced, 1);
    EXPECT_LE(paced, 1 + took.count() / 100);

    // The archive is deleted after a successful upload as well.
    EXPECT_TRUE(archives_left().empty());
    EXPECT_EQ(test::logged_lines_with("feedback report uploaded: "),
              (std::vector<std::string>{"feedback report uploaded: R-1"}));
    EXPECT_EQ(test::logged_lines_with("feedback report: zip ").size(), 1u);
}

TEST_F(ReportSubmit, RetriesOnceAfterANetworkFailureNeverAfterARefusal) {
    const std::string accepted = R"({"e":"NONE","d":{"code":"R-2"}})";
    // No reply within the upload's idle limit: a transport failure.
    const test::Fault dropped{.delay_head = 4s};
    const test::Fault no_code{.content = R"({"e":"NONE","d":{}})"};
    const test::Fault not_json{.content = "<html>oops</html>"};
    const test::Fault refused{.content = R"({"e":"RATE_LIMITED","d":{"retry_after":300}})"};
    struct Case {
        const char* what;
        // An empty entry is a normal answer. A single-entry script meets both attempts, as the
        // "twice" cases expect.
        std::vector<test::Fault> script; // one answer per attempt
        // This marker is compared by prefix only, since the transport error text can vary.
        std::string answer;              // "network: …" for any network text
        std::size_t attempts;
    };
    const Case cases[] = {
        {"dropped once", {dropped, {}}, "R-2", 2},
        {"no code twice", {no_code}, "network: report accepted but no code in response", 2},
        {"not JSON once", {not_json, {}}, "R-2", 2},
        {"refused", {refused, {}}, R"(RATE_LIMITED: {"retry_after":300})", 1},
        {"dropped twice", {dropped}, "network: …", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::fresh_process_context();
        server.clear_log();
        // The accepted reply is served once the script's entries no longer apply.
        server.file("/launcher/api/report", accepted, c.script);
        auto timings = fast();
        auto agent = report_agent_options();
        // A one-second idle limit on the upload agent turns the four-second head delay into a
        // transport failure.
        agent.idle_timeout = 1s;
        timings.upload_agent = agent;
        const auto answer = commands::report_submit_job(input(), timings);
        const bool network = c.answer == "network: …";
        if (c.answer.starts_with("R-")) {
            ASSERT_TRUE(answer) << answer.error();
            EXPECT_EQ(*answer, c.answer);
        } else {
            ASSERT_FALSE(answer);
            if (network)
                EXPECT_TRUE(answer.error().starts_with("network: ")) << answer.error();
            else
                EXPECT_EQ(answer.error(), c.answer);
        }
        EXPECT_EQ(uploads().size(), c.attempts);
        // Only a network failure is retried, and at most once. A refusal or a second failure
        // leaves the count at attempts minus one.
        const auto retry = test::logged_lines_with("retrying once");
        ASSERT_EQ(retry.size(), c.attempts - 1);
        if (!retry.empty()) {
            EXPECT_TRUE(retry[0].starts_with("feedback report upload failed (network: ")) << retry[0];
        }
        // Each run ends in exactly one summary line, success or failure, whatever the number of
        // attempts.
        EXPECT_EQ(test::logged_lines_with(answer ? "feedback report uploaded: " : "feedback report failed: ").size(),
                  1u);
        EXPECT_TRUE(archives_left().empty());
    }
}

TEST_F(ReportSubmit, RefusalsBeforeAnyWorkSendNothing) {
    auto no_data = input();
    // An error handed in as the data folder is answered unchanged.
    no_data.data_dir = std::unexpected(std::string("no data folder: HOME is not set"));
    EXPECT_EQ(commands::report_submit_job(no_data, fast()),
              std::unexpected(std::string("no data folder: HOME is not set")));

    tmp.write("blocked", "a file where the data folder should be");
    auto blocked = input();
    // A regular file where the data folder should be answers the system's ENOTDIR message.
    blocked.data_dir = tmp / "blocked";
    const auto answer = commands::report_submit_job(blocked, fast());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), std::error_code(ENOTDIR, std::generic_category()).message());

    // Both refusals come before any event, request or log line.
    EXPECT_TRUE(progress().empty());
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_TRUE(test::logged_lines_with("feedback report").empty());
}

TEST_F(ReportSubmit, ASlowHostsLookupCostsAtMostItsWait) {
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    // The hosts lookup is held for up to 20 seconds, while the job waits only 300 ms for it before
    // going on.
    server.route("GET", "/launcher/api/hosts", [released](const httplib::Request&, httplib::Response& res) {
        released.wait_for(20s);
        res.set_content(R"({"ip":"127.0.0.1","domains":[]})", "application/json");
    });
    auto timings = fast();
    timings.relay_wait = 300ms;
    const auto started = std::chrono::steady_clock::now();
    const auto code = commands::report_submit_job(input(), timings);
    const auto took = std::chrono::steady_clock::now() - started;
    // Releasing the route after the job lets the server's handler thread return.
    release->set_value();
    ASSERT_TRUE(code) << code.error();
    EXPECT_LT(took, 15s);
    // Without a relay address no relay probe ran.
    const auto zip = tmp.write("received.zip", uploads().at(0).body);
    const auto doc = json::parse(*test::unzip_entry(zip, "report-info.json"));
    // The relay probe is null because the lookup never answered in time, but the backend was still
    // probed.
    EXPECT_TRUE(doc["network"]["relay_tcp_443"].is_null());
    EXPECT_FALSE(doc["network"]["backend_http"].is_null());
}

TEST_F(ReportSubmit, AStalledOrOversizedReplyFailsInBoundedTimeLeavingNothing) {
    // Headers, then nothing.
    auto stall = std::make_shared<std::promise<void>>();
    auto stalled = stall->get_future().share();
    // The headers go out at once, then the body provider waits up to 20 seconds before ending.
    server.route("POST", "/launcher/api/report", [stalled](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/json", [stalled](std::size_t, httplib::DataSink& sink) {
            stalled.wait_for(20s);
            sink.done();
            return true;
        });
    });
    auto timings = fast();
    auto agent = report_agent_options();
    agent.idle_timeout = 1s;
    timings.upload_agent = agent;
    const auto started = std::chrono::steady_clock::now();
    const auto stalled_answer = commands::report_submit_job(input(), timings);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    stall->set_value();
    // A reply broken off after its head is not a transport failure: no retry.
    ASSERT_FALSE(stalled_answer);
    EXPECT_TRUE(stalled_answer.error().starts_with("io: ")) << stalled_answer.error();
    EXPECT_EQ(uploads().size(), 1u);
    EXPECT_TRUE(archives_left().empty());

    // A reply of more than 10 MiB is not read to its end, and not retried.
    // The upload's own idle limit again: a loaded machine may pause the
    // server's 10 MiB for longer than the stall case's second.
    timings.upload_agent = report_agent_options();
    server.clear_log();
    server.route("POST", "/launcher/api/report", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(10 * 1024 * 1024 + 1, ' '), "application/json");
    });
    const auto big = commands::report_submit_job(input(), timings);
    ASSERT_FALSE(big);
    EXPECT_TRUE(big.error().starts_with("io: ")) << big.error();
    EXPECT_EQ(uploads().size(), 1u);
    EXPECT_TRUE(archives_left().empty());
}

// For each redirect status, the job refuses to follow the redirect and answers a network error, so
// the other server never sees the token or note.
TEST_F(ReportSubmit, NeitherTokenNorDescriptionFollowsARedirect) {
    test::HttpServer elsewhere;
    elsewhere.reply("/launcher/api/report", 200, R"({"e":"NONE","d":{"code":"STOLEN"}})");
    for (const int status : {302, 307, 308}) {
        server.redirect("/launcher/api/report", elsewhere.url("/launcher/api/report"), status);
        const auto answer = commands::report_submit_job(input("tok-123"), fast());
        ASSERT_FALSE(answer) << status;
        EXPECT_TRUE(answer.error().starts_with("network: ")) << answer.error();
    }
    EXPECT_EQ(elsewhere.request_count(), 0u);

    // From https to plain http on the same host: refused as well.
    const auto cert = test::make_test_cert(tmp / "cert");
    test::HttpServer secure("127.0.0.1", 0, test::HttpServer::Tls{cert.cert_file.string(), cert.key_file.string()});
    test::HttpServer plain;
    plain.reply("/launcher/api/report", 200, R"({"e":"NONE","d":{"code":"STOLEN"}})");
    secure.redirect("/launcher/api/report", plain.url("/launcher/api/report"), 307);
    // The secure server answers the hosts lookup itself, so no request reaches the plain server.
    secure.reply("/launcher/api/hosts", 200, R"({"domains":[]})");
    auto timings = fast();
    auto agent = report_agent_options();
    agent.ca_file = cert.cert_file.string();
    timings.upload_agent = agent;
    auto in = input("tok-123");
    in.server = secure.base();
    const auto answer = commands::report_submit_job(in, timings);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("network: ")) << answer.error();
    EXPECT_EQ(plain.request_count(), 0u);
    EXPECT_TRUE(archives_left().empty());
}

// ---- the command ----------------------------------------------------------------

TEST_F(ReportSubmit, CommandChecksKindThenNoteBeforeAnything) {
    // Besides ASCII whitespace, the trimmed blanks include the ideographic space U+3000 and the
    // no-break space U+00A0.
    const std::string blanks = " \t\r\n\u3000\u00a0";
    std::string chinese_500;
    // This builds 500 characters, or 1,500 bytes in UTF-8. The limit counts characters after
    // trimming: the note " " + 500 + "卡 " trims to 501 characters and is too long.
    for (int i = 0; i < 500; ++i)
        chinese_500 += "卡";
    struct Case {
        json args;
        const char* answer;
    };
    // The kind must match exactly in lower case, with no trimming. The kind is checked before the
    // note, so "bad" with an empty note answers bad kind.
    const Case cases[] = {
        {{{"kind", "Hang"}, {"note", "x"}, {"includeCrash", false}}, "PARAM: bad kind"},
        {{{"kind", "HANG"}, {"note", "x"}, {"includeCrash", false}}, "PARAM: bad kind"},
        {{{"kind", " hang"}, {"note", "x"}, {"includeCrash", false}}, "PARAM: bad kind"},
        {{{"kind", "bad"}, {"note", ""}, {"includeCrash", false}}, "PARAM: bad kind"},
        {{{"kind", "crash"}, {"note", blanks}, {"includeCrash", true}}, "NOTE_REQUIRED"},
        {{{"kind", "login"}, {"note", " " + chinese_500 + "卡 "}, {"includeCrash", false}}, "NOTE_TOO_LONG"},
        {{{"kind", "other"}, {"note", "x"}},
         "invalid args `includeCrash` for command `report_submit`: command "
         "report_submit missing required key includeCrash"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(test::call_command(app, "report_submit", c.args), std::unexpected(std::string(c.answer)))
            << c.args.dump();
    // A refused call sends no event and no request, and it leaves the one-at-a-time flag clear.
    EXPECT_TRUE(desktop->events().empty());
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_FALSE(state->report_running.load());

    // Exactly 500 characters with blanks around pass the checks.
    EXPECT_EQ(test::call_command(app, "report_submit",
                                 {{"kind", "login"}, {"note", blanks + chinese_500 + blanks}, {"includeCrash", false}}),
              test::CommandAnswer(R"("R-1")"));
    // The note reaches the server trimmed: exactly the 500 characters, with no blanks.
    EXPECT_EQ(json::parse(unbase64(*uploads().at(0).header("x-report-meta")))["note"], chinese_500);
    EXPECT_FALSE(state->report_running.load());
}

// Without a game log folder (no Wine prefix yet) the report goes out with
// the launcher's own part; a player signed in for this run counts as signed
// in, as every other command sees the session.
TEST_F(ReportSubmit, CommandWithoutAGameLogFolderSendsTheLauncherPart) {
    // With no local folder and a Wine prefix that does not exist, the archive holds only
    // report-info.json.
    test::ScopedEnv no_local{"LOCALAPPDATA", nullptr};
    test::ScopedEnv no_wine{"WINEPREFIX", (tmp / "no-wine").c_str()};
    for (const bool signed_in : {true, false}) {
        server.clear_log();
        // Setting or clearing the run's token store is enough to flip logged_in, in both the
        // document and the header.
        if (signed_in)
            ASSERT_TRUE(state->token_store->set("tok-5"));
        else
            ASSERT_TRUE(state->token_store->clear());
        EXPECT_EQ(
            test::call_command(app, "report_submit", {{"kind", "other"}, {"note", "进不去"}, {"includeCrash", true}}),
            test::CommandAnswer(R"("R-1")"));
        const auto sent = uploads();
        ASSERT_EQ(sent.size(), 1u);
        const auto zip = tmp.write("received.zip", sent[0].body);
        std::vector<std::string> names;
        for (const auto& e : test::python_zip_facts(zip).entries)
            names.push_back(e.name);
        // Windows events come from Windows alone: no entry here.
        EXPECT_EQ(names, std::vector<std::string>{"report-info.json"});
        const auto doc = json::parse(*test::unzip_entry(zip, "report-info.json"));
        EXPECT_EQ(doc["note"], "进不去");
        EXPECT_EQ(doc["logged_in"], signed_in);
        EXPECT_EQ(json::parse(unbase64(*sent[0].header("x-report-meta")))["info"]["logged_in"], signed_in);
        EXPECT_FALSE(state->report_running.load());
        EXPECT_TRUE(archives_left().empty());
    }
}

// The login code the player redeemed and the token it gave stand bare in a
// game log: neither reaches the server, nor the preview of that log.
TEST_F(ReportSubmit, CommandSendsNoLoginCodeOrTokenOfThisRun) {
    // The redeem route gives the token, and the command then holds it and the code for this run.
    server.reply(
        "/auth/kook-bot/redeem", 200,
        R"({"e":"NONE","d":{"token":"tok-9Kq2vX7w","expires_at":9,"user":{"id":"7","username":"ada","nickname":"Ada"}}})");
    const auto signed_in = test::call_command(app, "kook_redeem", {{"code", "game 2345"}});
    ASSERT_TRUE(signed_in) << signed_in.error();
    const std::string redacted = "LogOnline: redeemed <redacted>\nLogOnline: session <redacted>";
    // The player typed "game 2345", yet the log form GAME2345 must be redacted as well.
    tmp.write("local/MarrowgateGame/Saved/Logs/MarrowgateGame.log",
              "LogOnline: redeemed GAME2345\nLogOnline: session tok-9Kq2vX7w\n");

    const auto shown = test::call_command(app, "report_preview_content",
                                          {{"includeCrash", false}, {"name", "logs/MarrowgateGame.log"}});
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ(json::parse(*shown), redacted);
    EXPECT_EQ(test::call_command(app, "report_submit",
                                 {{"kind", "login"}, {"note", "登录后进不去"}, {"includeCrash", false}}),
              test::CommandAnswer(R"("R-1")"));
    const auto zip = tmp.write("received.zip", uploads().at(0).body);
    for (const char* secret : {"GAME2345", "tok-9Kq2vX7w"})
        EXPECT_TRUE(test::python_zip_facts(zip, secret).containing.empty()) << secret;
    // The archived entry keeps the log's final newline, while the preview answers without it.
    EXPECT_EQ(test::unzip_entry(zip, "logs/MarrowgateGame.log"), redacted + "\n");
}

TEST_F(ReportSubmit, CommandAnswersTheCodeThenSendsDone) {
    // A game-folder operation holding its busy flag does not stop a report.
    auto busy = app::acquire_busy(*state);
    ASSERT_TRUE(busy);
    ASSERT_TRUE(state->token_store->set("tok-9"));
    const auto answer =
        test::call_command(app, "report_submit", {{"kind", "crash"}, {"note", "  崩了 "}, {"includeCrash", true}});
    EXPECT_EQ(answer, test::CommandAnswer(R"("R-1")"));
    EXPECT_EQ(phases(), (std::vector<std::string>{"collecting", "uploading", "done"}));
    // The command's closing event carries zero counts.
    EXPECT_EQ(progress_texts().back(), R"({"phase":"done","done":0,"total":0})");
    EXPECT_FALSE(state->report_running.load());
    const auto meta = json::parse(unbase64(*uploads().at(0).header("x-report-meta")));
    EXPECT_EQ(meta["kind"], "crash");
    EXPECT_EQ(meta["note"], "崩了");
    EXPECT_EQ(uploads().at(0).header("x-access-token"), "tok-9");

    // A failed upload answers its text, sends no "done" and frees the flag.
    server.reply("/launcher/api/report", 200, R"({"e":"TOO_LARGE","d":null})");
    // A fresh desktop and handle mean the phases below count only this second call's events.
    desktop = std::make_shared<DataDesktop>(tmp / "data");
    app = shell::AppHandle::headless(desktop);
    app.manage(state);
    EXPECT_EQ(test::call_command(app, "report_submit", {{"kind", "other"}, {"note", "x"}, {"includeCrash", false}}),
              std::unexpected(std::string("TOO_LARGE: null")));
    EXPECT_EQ(phases(), (std::vector<std::string>{"collecting", "uploading"}));
    EXPECT_FALSE(state->report_running.load());
    EXPECT_TRUE(archives_left().empty());
}

TEST_F(ReportSubmit, OfTwoRacingReportsExactlyOneProceeds) {
    auto gate = std::make_shared<std::promise<void>>();
    auto opened = gate->get_future().share();
    // The report route holds its answer until the gate opens, so the first call stays inside its
    // upload while the second arrives.
    server.route("POST", "/launcher/api/report", [opened](const httplib::Request&, httplib::Response& res) {
        opened.wait_for(20s);
        res.set_content(R"({"e":"NONE","d":{"code":"R-7"}})", "application/json");
    });
    const json args{{"kind", "hang"}, {"note", "x"}, {"includeCrash", false}};
    auto first = std::async(std::launch::async, [&] { return test::call_command(app, "report_submit", args, 30s); });
    auto second = std::async(std::launch::async, [&] { return test::call_command(app, "report_submit", args, 30s); });
    // One of them answers BUSY at once, while the other waits for the server.
    ASSERT_TRUE(test::wait_until([&] {
        return first.wait_for(0s) == std::future_status::ready || second.wait_for(0s) == std::future_status::ready;
    }));
    // The proceeding call has reached the server before the gate opens, so the BUSY answer cannot
    // come after it has ended.
    ASSERT_TRUE(server.wait_for_requests(1, 20s));
    gate->set_value();
    const auto a = first.get();
    const auto b = second.get();
    const auto busy = std::unexpected(std::string("BUSY"));
    // The inequality holds only when exactly one of the two answers is BUSY.
    EXPECT_TRUE((a == busy) != (b == busy)) << (a ? *a : a.error()) << " / " << (b ? *b : b.error());
    EXPECT_TRUE(a == test::CommandAnswer(R"("R-7")") || b == test::CommandAnswer(R"("R-7")"));
    // Both a success and a BUSY refusal leave the flag clear.
    EXPECT_FALSE(state->report_running.load());
    // After the first has ended, the next one is accepted.
    EXPECT_EQ(test::call_command(app, "report_submit", args), test::CommandAnswer(R"("R-7")"));
}

} // namespace
} // namespace bm

// The dispatcher: which names it takes, how arguments are decoded, how
// inline and task commands answer, and what a failing job gives the page.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <set>
#include <stdexcept>

#include "commands/dispatcher.hpp"
#include "commands/runtime.hpp"
#include "support/command_harness.hpp"
#include "support/http_server.hpp" // wait_until

namespace bm {
namespace {

using commands::Call;
using commands::CommandEntry;
using commands::Reply;
using commands::Runs;
using nlohmann::json;

class Dispatcher : public ::testing::Test {
  protected:
    void SetUp() override {
        state->config.server = "http://127.0.0.1:9/api//";
        app.manage(state);
    }

    // Runs `entry` (a command made up by the test) and waits for its answer.
    test::CommandAnswer run(const CommandEntry& entry, json args = json::object()) {
        auto promise = std::make_shared<std::promise<test::CommandAnswer>>();
        auto answer = promise->get_future();
        shell::Command command{
            std::string(entry.name), std::move(args),
            shell::Responder::to(std::string(entry.name), [promise](auto a) { promise->set_value(std::move(a)); })};
        commands::run_command(entry, app, command);
        if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
            return std::unexpected(std::string("no answer"));
        return answer.get();
    }

    std::shared_ptr<test::RecordingDesktop> desktop = std::make_shared<test::RecordingDesktop>();
    shell::AppHandle app = shell::AppHandle::headless(desktop);
    std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>();
};

TEST_F(Dispatcher, TableHoldsTheFortyTwoCommandsThirteenOfThemInline) {
    const std::set<std::string_view> inline_names = {
        "open_game_dir",    "pause_download", "game_release",          "cancel_copy", "settings_check",
        "settings_dismiss", "settings_fix",   "kook_clipboard_code",   "app_info",    "server_host",
        "open_link",        "report_preview", "report_preview_content"};
    std::set<std::string_view> names;
    for (const auto& e : commands::command_table()) {
        names.insert(e.name);
        EXPECT_EQ(e.runs == Runs::Inline, inline_names.contains(e.name)) << e.name;
        EXPECT_GE(e.name.size(), 4u);
        EXPECT_LE(e.name.size(), 22u);
    }
    EXPECT_EQ(names.size(), 42u);
}

TEST_F(Dispatcher, OnlyExactNamesAreCommands) {
    for (const std::string& name :
         std::vector<std::string>{"App_info", "app_info ", " app_info", "app_infoo", "app", "", "news_", "NEWS",
                                  "report_preview_contents", std::string("app_info\0", 9)}) {
        EXPECT_EQ(commands::find_command(name), nullptr) << name;
        const auto answer = test::call_command(app, name);
        ASSERT_FALSE(answer.has_value()) << name;
        EXPECT_EQ(answer.error(), "Command " + name + " not found");
    }
    // The shortest and the longest names are found as they are.
    EXPECT_NE(commands::find_command("news"), nullptr);
    EXPECT_NE(commands::find_command("game_update_available"), nullptr);
    EXPECT_NE(commands::find_command("report_preview_content"), nullptr);
    EXPECT_EQ(test::call_command(app, "cancel_copy ").error(), "Command cancel_copy  not found");
    EXPECT_FALSE(state->copy_cancel->load()); // no body ran
}

TEST_F(Dispatcher, InlineCommandAnswersBeforeTheDispatcherReturns) {
    std::optional<shell::Responder::Answer> got;
    shell::Command command{"app_info", json::object(),
                           shell::Responder::to("app_info", [&](auto a) { got = std::move(a); })};
    EXPECT_TRUE(commands::invoke_handler(app, command));
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, R"({"version":"26.1115.1","game_dir":""})");
}

TEST_F(Dispatcher, FlagCommandsAnswerNullAndRaiseTheirFlag) {
    EXPECT_EQ(test::call_command(app, "pause_download"), test::CommandAnswer("null"));
    EXPECT_TRUE(state->download_pause->load());
    EXPECT_FALSE(state->copy_cancel->load());
    EXPECT_EQ(test::call_command(app, "cancel_copy", json{{"ignored", 1}}), test::CommandAnswer("null"));
    EXPECT_TRUE(state->copy_cancel->load());
}

TEST_F(Dispatcher, ServerHostIsTheBaseWithoutTrailingSlashes) {
    EXPECT_EQ(test::call_command(app, "server_host"), test::CommandAnswer(R"("http://127.0.0.1:9/api")"));
}

TEST_F(Dispatcher, MissingStateIsNamedInTheFailure) {
    auto bare = shell::AppHandle::headless(desktop);
    const auto answer = test::call_command(bare, "pause_download");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "state not managed for field `state` on command `pause_download`. You must call "
                              "`.manage()` before using this command");
}

// The dispatcher fetches the state for every command that works on it,
// before the body reads a single argument; the four that need none run
// without it.
TEST_F(Dispatcher, EveryCommandOnTheStateIsRefusedWithoutItBeforeItsArguments) {
    auto bare = shell::AppHandle::headless(desktop);
    std::set<std::string_view> stateless;
    for (const auto& e : commands::command_table()) {
        ASSERT_NE(e.handler == nullptr, e.state_handler == nullptr) << e.name;
        if (e.handler != nullptr) {
            stateless.insert(e.name);
            continue;
        }
        const auto answer = test::call_command(bare, std::string(e.name), json{{"unexpected", 1}});
        ASSERT_FALSE(answer.has_value()) << e.name;
        EXPECT_EQ(answer.error(), fmt::format("state not managed for field `state` on command `{}`. You must call "
                                              "`.manage()` before using this command",
                                              e.name));
    }
    EXPECT_EQ(stateless,
              (std::set<std::string_view>{"settings_fix", "game_is_running", "kook_clipboard_code", "open_link"}));
}

// ---- argument decoding ---------------------------------------------------------

Call call_with(std::string name, json args) {
    return Call{shell::AppHandle::headless(std::make_shared<test::RecordingDesktop>()), std::move(name),
                std::move(args), shell::Responder::to("", [](auto) {})};
}

TEST(Arguments, DecodingTexts) {
    struct Case {
        const char* what;
        json args;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"missing key", json::object(),
         "invalid args `rescan` for command `game_dir_info`: command game_dir_info missing required key rescan"},
        {"not an object", json::array({true}),
         "invalid args `rescan` for command `game_dir_info`: command game_dir_info missing required key rescan"},
        {"text for a flag", json{{"rescan", "yes"}},
         "invalid args `rescan` for command `game_dir_info`: invalid type: string \"yes\", expected a boolean at /"},
        {"null for a flag", json{{"rescan", nullptr}},
         "invalid args `rescan` for command `game_dir_info`: invalid type: null, expected a boolean at /"},
        {"bytes payload", json::binary({1, 2, 3}),
         "invalid args `rescan` for command `game_dir_info`: command game_dir_info expected a value for key rescan "
         "but the IPC call used a bytes payload"},
    };
    for (const auto& c : cases) {
        const auto got = call_with("game_dir_info", c.args).arg<bool>("rescan");
        ASSERT_FALSE(got.has_value()) << c.what;
        EXPECT_EQ(got.error(), c.expected) << c.what;
    }
    EXPECT_EQ(call_with("game_dir_info", json{{"rescan", true}, {"other", 1}}).arg<bool>("rescan"), true);
}

TEST(Arguments, NumberForAPathAndAHugeTextStayShort) {
    const auto number = call_with("use_game_dir", json{{"path", 5}}).arg<std::string>("path");
    EXPECT_EQ(number.error(),
              "invalid args `path` for command `use_game_dir`: invalid type: integer `5`, expected a string at /");

    const std::string huge(10u << 20, 'x');
    const auto flag = call_with("sync_game", json{{"full", huge}}).arg<bool>("full");
    ASSERT_FALSE(flag.has_value());
    EXPECT_LT(flag.error().size(), 200u);
    EXPECT_TRUE(flag.error().starts_with("invalid args `full` for command `sync_game`: invalid type: string"));
}

TEST(Arguments, OptionalTargetAbsentOrNullIsNoTarget) {
    using Target = std::optional<std::string>;
    EXPECT_EQ(call_with("copy_plan", json::object()).arg<Target>("target").value(), Target());
    EXPECT_EQ(call_with("copy_plan", json{{"target", nullptr}}).arg<Target>("target").value(), Target());
    EXPECT_EQ(call_with("copy_plan", json{{"target", "/g/x"}}).arg<Target>("target").value(), Target("/g/x"));
    EXPECT_FALSE(call_with("copy_plan", json{{"target", 1}}).arg<Target>("target").has_value());
}

// ---- tasks and jobs ------------------------------------------------------------------

// A long game-folder command whose job throws.
Reply throwing_job(Call& call) {
    auto state = call.state();
    if (!state) return std::unexpected(state.error());
    auto busy = app::acquire_busy(**state);
    if (!busy) return std::unexpected(busy.error());
    auto done = commands::run_job([]() -> int { throw std::runtime_error("disk on fire"); });
    if (!done) return std::unexpected(done.error());
    return bm::json::OValue(*done);
}

TEST_F(Dispatcher, AThrowingJobAnswersThePanicTextWithBusyFree) {
    // The answer comes from the job's worker, later than the wait below when
    // it fails: the responder owns what it touches.
    auto busy_free_at_answer = std::make_shared<std::atomic<bool>>(false);
    auto promise = std::make_shared<std::promise<test::CommandAnswer>>();
    auto answer = promise->get_future();
    shell::Command command{
        "start_download", json::object(),
        shell::Responder::to("start_download", [state = state, busy_free_at_answer, promise](auto a) {
            *busy_free_at_answer = app::acquire_busy(*state).has_value();
            promise->set_value(std::move(a));
        })};
    commands::run_command({"start_download", Runs::Task, throwing_job}, app, command);
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto got = answer.get();
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().starts_with("task ")) << got.error();
    EXPECT_TRUE(got.error().ends_with(" panicked with message \"disk on fire\"")) << got.error();
    EXPECT_TRUE(busy_free_at_answer->load());
}

TEST_F(Dispatcher, AThrowingBodyStillAnswersOnce) {
    const CommandEntry inline_entry{"settings_fix", Runs::Inline, [](Call&) -> Reply { throw 42; }};
    const auto got = run(inline_entry);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().starts_with("task ") && got.error().ends_with(" panicked")) << got.error();

    const CommandEntry task_entry{"news", Runs::Task, [](Call&) -> Reply { throw std::logic_error("bad"); }};
    EXPECT_TRUE(run(task_entry).error().ends_with("panicked with message \"bad\""));
}

// Two calls of one task command at once: each job waits for the other, so
// both answer only when they really run side by side. The jobs share the
// latch: one left waiting when a case gives up on its answer outlives it.
std::shared_ptr<std::latch> g_both_started;
Reply meet_the_other(Call& call) {
    auto which = call.arg<int>("n");
    if (!which) return std::unexpected(which.error());
    auto done = commands::run_job([n = *which, both = g_both_started] {
        both->arrive_and_wait();
        return n % 2 == 0;
    });
    if (!done) return std::unexpected(done.error());
    return bm::json::OValue(*done);
}

TEST_F(Dispatcher, TwoConcurrentTasksBothAnswerWithTheirOwnResult) {
    g_both_started = std::make_shared<std::latch>(2);
    const CommandEntry entry{"game_is_running", Runs::Task, meet_the_other};
    auto first = std::async(std::launch::async, [&] { return run(entry, json{{"n", 1}}); });
    auto second = std::async(std::launch::async, [&] { return run(entry, json{{"n", 2}}); });
    EXPECT_EQ(first.get(), test::CommandAnswer("false"));
    EXPECT_EQ(second.get(), test::CommandAnswer("true"));
}

Reply pick_in_job(Call& call) {
    auto picked = commands::run_job([app = call.app] { return app.pick_folder("choose"); });
    if (!picked) return std::unexpected(picked.error());
    if (!picked->has_value()) return std::unexpected(error_to_ui_string(picked->error()));
    const std::optional<std::filesystem::path>& folder = **picked;
    return bm::json::OValue(folder ? folder->string() : std::string("none"));
}

TEST_F(Dispatcher, AnOpenFolderPickerBlocksOnlyItsOwnJob) {
    auto picking = std::async(std::launch::async, [&] { return run({"pick_game_dir", Runs::Task, pick_in_job}); });
    ASSERT_TRUE(test::wait_until([&] { return desktop->waiting_pickers() == 1; }));
    // Meanwhile inline and other task commands answer.
    EXPECT_TRUE(test::call_command(app, "app_info").has_value());
    EXPECT_EQ(test::call_command(app, "report_submit", json{{"kind", "Hang"}, {"note", "x"}, {"includeCrash", false}})
                  .error(),
              "PARAM: bad kind");
    g_both_started = std::make_shared<std::latch>(1);
    EXPECT_EQ(run({"game_is_running", Runs::Task, meet_the_other}, json{{"n", 4}}), test::CommandAnswer("true"));
    desktop->queue_pick(std::filesystem::path("/games/Calderine-CN"));
    EXPECT_EQ(picking.get(), test::CommandAnswer(R"("/games/Calderine-CN")"));
}

TEST(Runtime, PanicTexts) {
    EXPECT_EQ(commands::panic_text(7, std::make_exception_ptr(std::runtime_error("x"))),
              "task 7 panicked with message \"x\"");
    EXPECT_EQ(commands::panic_text(8, std::make_exception_ptr(3.5)), "task 8 panicked");
    EXPECT_EQ(commands::run_job([] { return 5; }), 5);
}

} // namespace
} // namespace bm

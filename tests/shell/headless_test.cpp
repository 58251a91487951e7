// A handle without a window: the desktop services go to the host's own
// desktop, while the checks that guard them stay the shell's.
#include <gtest/gtest.h>

#include "support/command_harness.hpp"
#include "support/temp_dir.hpp"

namespace bm {
namespace {

TEST(Headless, OpenerKeepsItsChecksAndReportsToTheHost) {
    auto desktop = std::make_shared<test::RecordingDesktop>();
    // The desktop records every link, path and event the handle passes on, so the test can see
    // what reached the host.
    auto app = shell::AppHandle::headless(desktop);
    test::TempDir dir;

    // Other schemes, a line break, and an empty host, with or without a user part or port, all get
    // the same refusal.
    for (const char* url :
         {"file:///etc/passwd", "javascript:alert(1)", "https://x.example/a\nb", "https://@/", "http://:80/"})
        EXPECT_EQ(app.open_url(url).error().display(), "io: only http(s) links can be opened") << url;
    EXPECT_FALSE(app.open_path(dir / "missing").has_value());
    // Whatever follows the scheme goes to the browser as written.
    const std::vector<std::string> links{"HTTPS://x.example/?q=1", "http://\xE4\xBE\x8B\xE5\xAD\x90.test/",
                                         "http://x.example:0/", "https://x.example/a\\b", "https://a@b@x.example/"};
    for (const auto& url : links)
        EXPECT_TRUE(app.open_url(url).has_value()) << url;
    EXPECT_TRUE(app.open_path(dir.path()).has_value());
    auto expected = links;
    expected.push_back(dir.path().string());
    // Refused links never reach the desktop; the accepted ones and the path arrive in order.
    EXPECT_EQ(desktop->opened(), expected);
}

TEST(Headless, StateEventsAndAnswersGoThroughTheHost) {
    auto desktop = std::make_shared<test::RecordingDesktop>();
    auto app = shell::AppHandle::headless(desktop);
    // A headless handle has no windows to find.
    EXPECT_FALSE(app.window("main").has_value());
    app.manage(std::make_shared<int>(7));
    EXPECT_EQ(*app.state<int>(), 7);
    app.emit("e", nlohmann::json{{"b", 1}, {"a", 2}});
    app.emit_json_text("f", R"({"b":1,"a":2})");
    ASSERT_EQ(desktop->events().size(), 2u);
    // emit_json_text passes its text through as given, with its key order kept.
    EXPECT_EQ(desktop->events()[1].payload_json, R"({"b":1,"a":2})");

    std::vector<shell::Responder::Answer> answers;
    {
        auto respond = shell::Responder::to("cmd", [&](shell::Responder::Answer a) { answers.push_back(a); });
        respond.resolve_json_text(R"({"z":1,"a":null})");
        respond.reject("late"); // the first answer wins
        auto unanswered = shell::Responder::to("quiet", [&](shell::Responder::Answer a) { answers.push_back(a); });
    }
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], shell::Responder::Answer(R"({"z":1,"a":null})"));
    EXPECT_EQ(answers[1], shell::Responder::Answer(std::unexpected("command quiet ended without an answer")));
}

} // namespace
} // namespace bm

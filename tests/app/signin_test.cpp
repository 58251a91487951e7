/*
 * Tests the sign-in helpers. persist_session_token is run against three token stores: one that
 * keeps the token, a bare memory store and one that refuses. Each time the test checks the player
 * view it returns and what reaches the log, read back through log_tail. start_device_report_once
 * is checked with a fingerprint double that records its calls, which must happen once and only
 * after a token exists. api_error_text is checked for how it shortens errors.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "fingerprint/services.hpp"
#include "server/api.hpp"
#include "services/log.hpp"
#include "signin.hpp"
#include "support/http_server.hpp"

namespace {

using bm::app::AppState;

// Every set fails with a message and get finds nothing, so persist_session_token has to log the
// refusal and still answer the page.
class RefusingStore final : public bm::TokenStore {
  public:
    std::optional<std::string> get() override { return std::nullopt; }
    bm::TextStatus set(std::string_view) override { return std::unexpected(std::string("keyring is locked")); }
    bm::TextStatus clear() override { return {}; }
};

// A store whose token is there at the next start, as the desktop's keyring's is.
class LastingStore final : public bm::TokenStore {
  public:
    std::optional<std::string> get() override { return memory_.get(); }
    bm::TextStatus set(std::string_view t) override { return memory_.set(t); }
    bm::TextStatus clear() override { return memory_.clear(); }

  private:
    // A separate type over the same memory store: with it the view reports remembered true, while
    // a bare MemoryTokenStore, in the second test, gives remembered false.
    bm::MemoryTokenStore memory_;
};

bm::Session session_for(std::optional<std::string> avatar_url) {
    bm::Session s;
    s.token = "tok-1";
    s.user.id = "7";
    s.user.username = "kook#1";
    s.user.nickname = "Nick";
    s.user.avatar_url = std::move(avatar_url);
    return s;
}

// Counts matching lines among the last 3000 log lines; each comparison adds 0 or 1.
int lines_with(std::string_view needle) {
    int n = 0;
    for (const auto& l : bm::log_tail(3000))
        n += l.find(needle) != std::string::npos;
    return n;
}

TEST(PersistSessionToken, StoresTheTokenAndAnswersThePlayer) {
    AppState state;
    state.token_store = std::make_shared<LastingStore>();
    // The avatar URL is trimmed of the spaces and newline around it. In the next call, a URL that
    // is only spaces becomes null in the view.
    const auto view = bm::app::persist_session_token(state, session_for("  https://img.example/a.png \n"));
    EXPECT_EQ(state.token_store->get(), "tok-1");
    EXPECT_EQ(bm::json::to_text(view),
              R"({"username":"kook#1","nickname":"Nick","avatar_url":"https://img.example/a.png","remembered":true})");
    EXPECT_EQ(bm::json::to_text(bm::app::persist_session_token(state, session_for("   "))),
              R"({"username":"kook#1","nickname":"Nick","avatar_url":null,"remembered":true})");
}

TEST(PersistSessionToken, WithoutASecretStoreThePlayerIsSignedInForTheRunAndNothingFailed) {
    AppState state;
    state.token_store = std::make_shared<bm::MemoryTokenStore>();
    const auto view = bm::app::persist_session_token(state, session_for(std::nullopt));
    EXPECT_EQ(state.token_store->get(), "tok-1");
    EXPECT_FALSE(view.remembered) << "the page says the login is not kept";
    EXPECT_EQ(lines_with("cannot persist token"), 0);
}

TEST(PersistSessionToken, AStoreThatRefusesIsLoggedOnceAndTheLoginStillAnswers) {
    AppState state;
    state.token_store = std::make_shared<RefusingStore>();
    const auto view = bm::app::persist_session_token(state, session_for(std::nullopt));
    EXPECT_EQ(view.username, "kook#1");
    // Logged exactly once, with the store's own reason appended.
    EXPECT_EQ(lines_with("cannot persist token: keyring is locked"), 1);
    EXPECT_EQ(lines_with("tok-1"), 0) << "the token never reaches the log";
}

// The first call, before any token exists, starts nothing and leaves the chance open; of the two
// calls made with a token, only one starts the report.
TEST(StartDeviceReportOnce, StartsOnceAndOnlyWithAToken) {
    struct Seen {
        std::mutex mutex;
        std::vector<std::pair<std::string, std::string>> calls; // (client base, token)
    };
    auto seen = std::make_shared<Seen>();
    auto calls = [&] {
        std::lock_guard lock(seen->mutex);
        return seen->calls.size();
    };

    struct Watched : bm::NoFingerprint {
        explicit Watched(std::shared_ptr<Seen> seen) : seen(std::move(seen)) {}
        void device_report_task(const bm::ApiClient& c, const std::string& t) override {
            std::lock_guard lock(seen->mutex);
            seen->calls.emplace_back(c.base(), t);
        }
        std::shared_ptr<Seen> seen;
    };
    AppState state;
    state.fingerprint = std::make_shared<Watched>(seen);
    state.config.server = "http://127.0.0.1:9//";
    state.token_store = std::make_shared<bm::MemoryTokenStore>();
    bm::app::start_device_report_once(state); // nobody signed in: the chance stays
    ASSERT_TRUE(state.token_store->set("tok-2"));
    bm::app::start_device_report_once(state);
    bm::app::start_device_report_once(state);
    // The report runs on another thread, so the test waits for a call, then checks under the lock
    // that there is exactly one.
    ASSERT_TRUE(bm::test::wait_until([&] { return calls() >= 1; }));
    std::lock_guard lock(seen->mutex);
    ASSERT_EQ(seen->calls.size(), 1u);
    EXPECT_EQ(seen->calls[0], std::make_pair(std::string("http://127.0.0.1:9"), std::string("tok-2")));
}

// An API error shows only its code, not its body. Other errors show their kind and text, cut to a
// length. The 200 characters take 3 bytes each in UTF-8, 600 bytes in all; the cut keeps the first
// 333 bytes, which is 111 whole characters.
TEST(ApiErrorText, CodeOrShortDisplay) {
    EXPECT_EQ(bm::app::api_error_text(bm::CoreError::api("AUTH", R"({"x":1})")), "AUTH");
    std::string long_text;
    for (int i = 0; i < 200; ++i)
        long_text += "错";
    const auto cut = bm::app::api_error_text(bm::CoreError::network(long_text));
    EXPECT_EQ(cut, "network: " + long_text.substr(0, 111 * 3));
    EXPECT_EQ(bm::app::api_error_text(bm::CoreError::io("short")), "io: short");
}

} // namespace

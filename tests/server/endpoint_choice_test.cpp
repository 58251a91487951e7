// The endpoint choice: candidates, the pick over probes, update endpoints.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>

#include "server/endpoints.hpp"

namespace {

using namespace std::chrono_literals;
using bm::pick_first_reachable;

// Probes that answer when the test says so. Shared with the probe threads,
// which may outlive a pick.
struct Gates {
    // mutex guards answers and finished. cv wakes the probes waiting for their answer and the test
    // waiting on the finished count.
    std::mutex mutex;
    std::condition_variable cv;
    std::map<std::string, bool> answers;
    // Counts the probe calls that have returned.
    int finished = 0;

    void answer(const std::string& url, bool reachable) {
        std::lock_guard lock(mutex);
        answers[url] = reachable;
        cv.notify_all();
    }
    bool wait_finished(int n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 20s, [&] { return finished >= n; });
    }
    // Each call blocks until the test answers its url, then counts itself finished and returns
    // that answer. The lambda holds the shared_ptr, so the gates stay valid for probe threads
    // still running after the pick returns.
    static bm::ProbeFn probe(std::shared_ptr<Gates> g) {
        return [g](const std::string& url) {
            std::unique_lock lock(g->mutex);
            g->cv.wait(lock, [&] { return g->answers.contains(url); });
            ++g->finished;
            g->cv.notify_all();
            return g->answers[url];
        };
    }
};

const std::vector<std::string> kABC = {"http://a", "http://b", "http://c"};

// Runs the pick on its own thread so the test can answer probes while it waits. started is taken
// at construction for the deadline check.
struct Pick {
    std::shared_ptr<Gates> gates = std::make_shared<Gates>();
    std::future<std::optional<std::size_t>> result;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

    Pick(std::vector<std::string> candidates, std::chrono::milliseconds budget) {
        // gates is declared before result, so it already exists when the probe is made from it
        // here.
        result = std::async(std::launch::async, [c = std::move(candidates), budget, p = Gates::probe(gates)] {
            return pick_first_reachable(c, budget, p);
        });
    }
    bool done_within(std::chrono::milliseconds d) { return result.wait_for(d) == std::future_status::ready; }
    // After this body ends the members are destroyed, and the future returned by async waits for
    // the pick to finish. Answering every url false first, then waiting for all three probes,
    // keeps any probe from blocking that wait forever.
    ~Pick() {
        // Let every probe end, so no thread is left waiting on a gate.
        for (const auto& u : kABC)
            gates->answer(u, false);
        gates->wait_finished(3);
    }
};

// Order decides the pick: b is reachable but a is still pending, so no result comes until a fails.
// Then index 1 is returned.
TEST(PickFirstReachable, LaterReachableCandidateWaitsForTheEarlierOnesToFail) {
    Pick pick(kABC, 60s);
    pick.gates->answer("http://b", true);
    EXPECT_FALSE(pick.done_within(200ms)) << "a is still probing";
    pick.gates->answer("http://a", false);
    ASSERT_TRUE(pick.done_within(20s));
    EXPECT_EQ(pick.result.get(), 1u);
}

// a answers last but comes first in the list, so it wins over the reachable b and c.
TEST(PickFirstReachable, EarlierCandidateAnsweringLaterWins) {
    Pick pick(kABC, 60s);
    pick.gates->answer("http://b", true);
    pick.gates->answer("http://c", true);
    EXPECT_FALSE(pick.done_within(100ms));
    pick.gates->answer("http://a", true);
    ASSERT_TRUE(pick.done_within(20s));
    EXPECT_EQ(pick.result.get(), 0u);
}

// The budgets below leave the probe threads, which answer at once, time to
// be run on a busy machine before the pick gives up on them.
TEST(PickFirstReachable, AtTheDeadlineTheFirstReachableSoFarIsTaken) {
    // When the 2s budget runs out, a is still pending and b has failed, so the reachable c, index
    // 2, is taken. The elapsed time is at least the budget.
    Pick pick(kABC, 2s);
    pick.gates->answer("http://c", true);
    pick.gates->answer("http://b", false);
    ASSERT_TRUE(pick.done_within(20s));
    EXPECT_EQ(pick.result.get(), 2u);
    EXPECT_GE(std::chrono::steady_clock::now() - pick.started, 2s) << "a was pending until the deadline";
}

// Once every probe has failed, the pick returns nullopt at once instead of waiting out its 600s
// budget.
TEST(PickFirstReachable, AllFailingEndsWithoutWaitingForTheDeadline) {
    Pick pick(kABC, 600s);
    for (const auto& u : kABC)
        pick.gates->answer(u, false);
    ASSERT_TRUE(pick.done_within(20s));
    EXPECT_EQ(pick.result.get(), std::nullopt);
}

TEST(PickFirstReachable, NoCandidatesNoProbe) {
    int calls = 0;
    // The comma expression counts the call and returns true; an empty list must return nullopt
    // without any call.
    EXPECT_EQ(pick_first_reachable({}, 4s, [&](const std::string&) { return ++calls, true; }), std::nullopt);
    EXPECT_EQ(calls, 0);
}

// The pick returns c at the deadline while a and b are still blocked. The shared gates keep them
// valid until they answer, and all three finish.
TEST(PickFirstReachable, LateAnswersAfterThePickReturnedAreDropped) {
    auto gates = std::make_shared<Gates>();
    auto probe = Gates::probe(gates);
    gates->answer("http://c", true);
    EXPECT_EQ(pick_first_reachable(kABC, 2s, probe), 2u);
    // a and b answer after the pick has gone; their threads still finish cleanly.
    gates->answer("http://a", true);
    gates->answer("http://b", true);
    EXPECT_TRUE(gates->wait_finished(3));
}

// Servers from the cached list come first, then the configured servers, then the main server.
// Trailing slashes are stripped and the names lowercased; duplicates by case and slash, and
// invalid entries such as "bad", are dropped. A server with a path is no candidate. The list holds
// at most eight, so in the last case, with 2+6 entries, the main server is left out.
TEST(EndpointCandidates, ListThenConfiguredServersThenServerAtMostEight) {
    bm::EndpointList cached;
    cached.servers = {"https://l1.example", "https://l2.example"};
    struct Case {
        const char* name;
        std::optional<bm::EndpointList> cached;
        std::vector<std::string> servers;
        std::string server;
        std::vector<std::string> expect;
    };
    const Case cases[] = {
        {"no list",
         std::nullopt,
         {"https://s1.example/", "bad"},
         "https://main.example",
         {"https://s1.example", "https://main.example"}},
        {"list first, duplicates by case and slash",
         cached,
         {"https://L1.example/", "https://s1.example"},
         "https://S1.EXAMPLE/",
         {"https://l1.example", "https://l2.example", "https://s1.example"}},
        {"server with a path is no candidate", std::nullopt, {}, "https://main.example/api", {}},
        {"eight before the server",
         cached,
         {"https://a.e", "https://b.e", "https://c.e", "https://d.e", "https://e.e", "https://f.e"},
         "https://main.example",
         {"https://l1.example", "https://l2.example", "https://a.e", "https://b.e", "https://c.e", "https://d.e",
          "https://e.e", "https://f.e"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bm::normalize_server_list(c.cached, c.servers, c.server), c.expect);
    }
}

// The chosen base, trimmed of slashes, expands to its update template first, then the list's
// update entries, then the configured ones. Duplicates are removed, so the list's second entry
// matches the first. "bad" is dropped and spaces are trimmed. With no inputs at all the list is
// empty.
TEST(UpdateEndpoints, ChosenThenListThenConfigured) {
    bm::EndpointList list;
    list.update = {"https://u.example/{{target}}", "http://127.0.0.1:8443/launcher/api/update/{{target}}/{{arch}}/"
                                                   "{{current_version}}"};
    const auto got = bm::update_endpoints("http://127.0.0.1:8443//", list,
                                          {"bad", "https://U.example/{{target}}/", " https://cfg.example/x "});
    EXPECT_EQ(got, (std::vector<std::string>{
                       "http://127.0.0.1:8443/launcher/api/update/{{target}}/{{arch}}/{{current_version}}",
                       "https://u.example/{{target}}", "https://cfg.example/x"}));
    EXPECT_TRUE(bm::update_endpoints(std::nullopt, std::nullopt, {}).empty());
}

// A ping reply counts only with the expected app value, matched case-sensitively. A hosts reply
// counts when it is an object whose ip is a string, even an empty one, but not a null ip, an array
// or HTML.
TEST(ProbeReply, WhatCountsAsOurServer) {
    struct Case {
        const char* path;
        const char* body;
        bool ok;
    };
    const Case cases[] = {
        {"/launcher/api/ping", R"({"app":"quillane"})", true},
        {"/launcher/api/ping", R"({"app":"Quillane"})", false},
        {"/launcher/api/ping", R"({"ip":"1.2.3.4"})", false},
        {"/launcher/api/hosts", R"({"ip":""})", true},
        {"/launcher/api/hosts", R"({"ip":null})", false},
        {"/launcher/api/hosts", R"(["ip"])", false},
        {"/launcher/api/hosts", "<html>", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.body);
        EXPECT_EQ(bm::accept_probe_reply(c.path, c.body), c.ok);
    }
}

} // namespace

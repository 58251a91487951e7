// Progress events: throttling on the sink's clock, the speed window, the
// counts the page sees, and many engine threads reporting at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "commands/events.hpp"
#include "commands/progress.hpp"
#include "support/command_harness.hpp"

namespace bm {
namespace {

using namespace std::chrono_literals;
using commands::ProgressSink;
using nlohmann::json;
using TimePoint = std::chrono::steady_clock::time_point;

// Moves only when told to, or by a fixed step on every reading.
struct FakeClock {
    std::atomic<std::int64_t> ns{1'000'000'000'000};
    std::int64_t step_ns = 0;
    TimePoint now() { return TimePoint(std::chrono::nanoseconds(ns.fetch_add(step_ns))); }
    void advance(std::chrono::nanoseconds d) { ns += d.count(); }
};

class Progress : public ::testing::Test {
  protected:
    std::unique_ptr<ProgressSink> make(std::string event = "dl-progress") {
        return std::make_unique<ProgressSink>(shell::AppHandle::headless(desktop), std::move(event),
                                              [this] { return clock.now(); });
    }
    std::vector<json> sent() const {
        std::vector<json> out;
        for (const auto& e : desktop->events())
            out.push_back(json::parse(e.payload_json));
        return out;
    }
    std::shared_ptr<test::RecordingDesktop> desktop = std::make_shared<test::RecordingDesktop>();
    FakeClock clock;
};

TEST_F(Progress, ThrottleAndSpeedOverTime) {
    auto sink = make();
    struct Step {
        std::chrono::milliseconds at; // since creation
        std::function<void(ProgressSink&)> act;
        bool sent;
        json expect; // members checked when sent
    };
    const auto bytes = [](std::uint64_t n, const char* f) {
        return [n, f](ProgressSink& s) { s.on_event(dl::Bytes{n, f}); };
    };
    const std::vector<Step> steps = {
        {0ms, bytes(100, "a"), true, {{"done", 100}, {"file", "a"}, {"bps", 0}, {"eta_secs", nullptr}}},
        {150ms, bytes(100, "b"), false, {}},
        {200ms,
         [](ProgressSink& s) {
             s.on_event(dl::Started{5, "c"});
         },
         true,
         {{"done", 200}, {"file", "b"}}},
        {210ms, [](ProgressSink& s) { s.emit_throttled(true); }, true, {{"done", 200}}},
        {400ms, bytes(0, "b"), false, {}}, // 190 ms after the forced send
        {410ms,
         [](ProgressSink& s) {
             s.on_event(dl::CheckDone{5, 3'000'000});
         },
         true,
         {{"phase", "download"}, {"total", 3'000'000}, {"bps", 0}, {"eta_secs", nullptr}}},
        // Window 0 .. 1.41 s over 1,000,100 bytes: 709,290 B/s; 1,999,800 left: 2 s.
        {1410ms, bytes(1'000'000, "d"), true, {{"done", 1'000'200}, {"bps", 709'290}, {"eta_secs", 2}}},
        // Samples older than 3 s go while more than two are kept: the window
        // starts at 0.41 s now (done 200): 999,800 bytes over 2.89 s.
        {3300ms,
         [](ProgressSink& s) {
             s.on_event(dl::Rollback{200, "d"});
         },
         true,
         {{"done", 1'000'000}, {"bps", 345'951}, {"eta_secs", 5}}},
        {3350ms, [](ProgressSink& s) { s.finish(); }, true, {{"phase", "done"}, {"done", 1'000'000}}},
    };
    auto start = clock.ns.load();
    std::size_t expected_events = 0;
    for (const auto& step : steps) {
        clock.ns = start + std::chrono::nanoseconds(step.at).count();
        step.act(*sink);
        if (step.sent) ++expected_events;
        const auto events = sent();
        ASSERT_EQ(events.size(), expected_events) << "at " << step.at.count() << " ms";
        if (!step.sent) continue;
        for (const auto& [k, v] : step.expect.items())
            EXPECT_EQ(events.back()[k], v) << k << " at " << step.at.count() << " ms";
    }
    for (const auto& e : desktop->events())
        EXPECT_EQ(e.name, "dl-progress");
}

TEST_F(Progress, SpeedNeedsHalfASecondAndCountsBytesPerSecond) {
    auto sink = make();
    sink->on_event(dl::CheckDone{1, 3'000'000});
    clock.advance(400ms);
    sink->on_event(dl::Bytes{1000, "f"});
    EXPECT_EQ(sent().back()["bps"], 0);
    EXPECT_EQ(sent().back()["eta_secs"], nullptr);
    clock.advance(600ms);
    sink->on_event(dl::Bytes{999'000, "f"});
    EXPECT_EQ(sent().back()["bps"], 1'000'000);
    EXPECT_EQ(sent().back()["eta_secs"], 2);
}

TEST_F(Progress, WindowKeepsASampleExactlyThreeSecondsOld) {
    auto sink = make();
    sink->emit_throttled(true); // done 0 at 0 s
    clock.advance(1s);
    sink->emit_throttled(true); // done 0 at 1 s
    clock.advance(2s);
    sink->on_event(dl::Bytes{6000, "f"}); // 3 s after the first sample: kept
    EXPECT_EQ(sent().back()["bps"], 2000);
    clock.advance(1ns);
    sink->emit_throttled(true);            // now older than 3 s: dropped
    EXPECT_EQ(sent().back()["bps"], 2999); // 6000 bytes over 2.000000001 s, truncated
}

TEST_F(Progress, CountsNeverWrapAndDoneAboveTotalLeavesNoTime) {
    auto rolled_back = make();
    rolled_back->on_event(dl::Bytes{10, "f"});
    rolled_back->on_event(dl::Rollback{50, "f"});
    rolled_back->emit_throttled(true);
    EXPECT_EQ(sent().back()["done"], 0);

    auto sink = make();
    sink->on_event(dl::CheckDone{1, 100});
    clock.advance(1s);
    sink->on_event(dl::Bytes{500, "f"});
    EXPECT_EQ(sent().back()["bps"], 500);
    EXPECT_EQ(sent().back()["eta_secs"], 0);
}

// A resumed installation: a 1000-byte game of which 200 bytes are complete
// files and 100 more are parts a pause stored. The engine reports those
// parts only when their file's turn comes; the counts never fall below what
// was on disk, and they are the whole game's.
TEST_F(Progress, InstallationCountsTheWholeGameFromWhatIsOnDisk) {
    auto sink = make();
    sink->count_whole_game(1000, 300);
    const struct {
        DownloadEvent event;
        std::uint64_t done;
        std::uint64_t total;
    } steps[] = {
        {dl::CheckDone{3, 800}, 300, 1000}, // 200 complete, the stored 100 not yet reported
        {dl::Bytes{40, "a"}, 300, 1000},    // new bytes of another file: still under the floor
        {dl::Bytes{100, "b"}, 340, 1000},   // the stored parts, reported at their file's turn
        {dl::Bytes{460, "a"}, 800, 1000},
        {dl::Bytes{500, "c"}, 1000, 1000}, // more than the files to fetch: at most the game
    };
    for (const auto& step : steps) {
        clock.advance(1s);
        sink->on_event(step.event);
        EXPECT_EQ(sent().back()["done"], step.done);
        EXPECT_EQ(sent().back()["total"], step.total);
    }
}

TEST_F(Progress, CheckOnlyJobStaysInVerifyAndHidesTheThirdCount) {
    auto sink = make("progress");
    auto forward = commands::forward_verify_progress(*sink, 5000);
    forward(1, 10, 987654321, 50);
    clock.advance(250ms);
    forward(10, 10, 987654321, 5000);
    sink->emit_throttled(true); // the check returned
    const auto events = sent();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], json::parse(R"({"phase":"verify","done":0,"total":0,"file":null,"checked":1,"check_total":10,)"
                                     R"("check_bytes":50,"check_bytes_total":5000,"bps":0,"eta_secs":null})"));
    for (const auto& e : desktop->events()) {
        EXPECT_EQ(e.name, "progress");
        EXPECT_EQ(e.payload_json.find("987654321"), std::string::npos);
        EXPECT_EQ(json::parse(e.payload_json)["phase"], "verify");
        EXPECT_EQ(json::parse(e.payload_json)["total"], 0);
    }
}

TEST_F(Progress, SyncSwitchedOffSendsExactlyOneDoneEvent) {
    auto sink = make("progress");
    EXPECT_TRUE(desktop->events().empty()); // creating sends nothing
    sink->finish();
    ASSERT_EQ(desktop->events().size(), 1u);
    EXPECT_EQ(desktop->events()[0].payload_json,
              R"({"phase":"done","done":0,"total":0,"file":null,"checked":0,"check_total":0,"check_bytes":0,)"
              R"("check_bytes_total":0,"bps":0,"eta_secs":null})");
}

TEST_F(Progress, DownloadForwarderPassesEveryMessage) {
    auto sink = make();
    auto forward = commands::forward_download_progress(*sink);
    forward(dl::Bytes{7, "x/y.pak"});
    EXPECT_EQ(sent().back()["file"], "x/y.pak");
    EXPECT_EQ(sent().back()["done"], 7);
}

TEST_F(Progress, EightThreadsNeverBeatTheThrottleAndLoseNoByte) {
    clock.step_ns = 10'000; // every reading moves the clock by 10 µs
    auto sink = make();
    constexpr int kThreads = 8;
    constexpr int kEach = 20000;
    const auto t0 = clock.ns.load();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            const std::string file = "file" + std::to_string(t);
            for (int i = 0; i < kEach; ++i) {
                sink->on_event(dl::Bytes{3, file});
                if (i % 1000 == 999) sink->on_event(dl::Rollback{1, file});
                if (i % 5000 == 0) sink->on_event(dl::Checked{std::uint64_t(i), 1, 2, 3, 4});
            }
        });
    for (auto& t : threads)
        t.join();
    const auto elapsed = std::chrono::nanoseconds(clock.ns.load() - t0);
    const auto unforced = desktop->events().size();
    EXPECT_GE(unforced, 2u);
    EXPECT_LE(unforced, static_cast<std::size_t>(elapsed / commands::kProgressInterval) + 1);

    sink->emit_throttled(true);
    const auto last = sent().back();
    EXPECT_EQ(last["done"], std::uint64_t(kThreads) * (kEach * 3 - kEach / 1000));
    EXPECT_TRUE(last["file"].get<std::string>().starts_with("file"));
}

TEST_F(Progress, CopyProgressIsPassedOnMemberForMember) {
    auto forward = commands::emit_copy_progress(shell::AppHandle::headless(desktop));
    forward(CopyProgress{5, 10, 1, 2, "Engine/x.pak", 100, std::nullopt});
    forward(CopyProgress{10, 10, 2, 2, std::nullopt, 0, 0});
    const auto events = desktop->events();
    ASSERT_EQ(events.size(), 2u); // no throttling of its own
    EXPECT_EQ(events[0].name, "copy-progress");
    EXPECT_EQ(events[0].payload_json, R"({"copied":5,"total":10,"files_done":1,"files_total":2,)"
                                      R"("file":"Engine/x.pak","bytes_per_sec":100,"eta_secs":null})");
    EXPECT_EQ(json::parse(events[1].payload_json)["eta_secs"], 0);
}

} // namespace
} // namespace bm

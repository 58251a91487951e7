#include "base/fan_out.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace bm {
namespace {

struct FanOutCase {
    const char* name;
    std::size_t count, threads, refuse_from; // refuse every start from this index on
    std::size_t expect_started;
};

class FanOutEach : public ::testing::TestWithParam<FanOutCase> {};

// Whatever the system refuses, every index runs exactly once, and the work
// lands on the caller's thread only when no thread started at all.
TEST_P(FanOutEach, EveryIndexRunsOnceWhateverStarts) {
    const auto& c = GetParam();
    std::mutex mu;
    std::vector<int> calls(c.count, 0);
    std::set<std::thread::id> ran_on;
    const auto out = fan_out_each(
        c.count, c.threads,
        [&](std::size_t i) {
            std::lock_guard lock(mu);
            ++calls[i];
            ran_on.insert(std::this_thread::get_id());
        },
        [&](std::size_t index) { return index >= c.refuse_from; });
    EXPECT_EQ(out.started, c.expect_started);
    for (std::size_t i = 0; i < c.count; ++i)
        EXPECT_EQ(calls[i], 1) << "index " << i;
    if (c.count > 0 && c.expect_started == 0) {
        EXPECT_EQ(ran_on, std::set<std::thread::id>{std::this_thread::get_id()});
    } else {
        EXPECT_FALSE(ran_on.contains(std::this_thread::get_id()));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FanOutEach,
    ::testing::Values(FanOutCase{"AllStart", 50, 4, 99, 4}, FanOutCase{"OneThreadPerItem", 5, 0, 99, 5},
                      FanOutCase{"MoreThreadsThanItems", 3, 8, 99, 3}, FanOutCase{"SomeRefused", 50, 4, 2, 2},
                      FanOutCase{"NoneStarts", 50, 4, 0, 0}, FanOutCase{"NothingToDo", 0, 4, 99, 0}),
    [](const auto& info) { return info.param.name; });

// The workers really run side by side: each waits until all have arrived.
TEST(FanOut, ThreadsRunAtOnce) {
    std::atomic<int> arrived{0};
    const auto out = fan_out(3, [&] {
        arrived.fetch_add(1);
        while (arrived.load() < 3)
            std::this_thread::yield();
    });
    EXPECT_EQ(out.asked, 3u);
    EXPECT_EQ(out.started, 3u);
}

// Side by side, a refused index is not run later on another thread: it is
// handed back on the caller's thread, and the rest still run on their own.
TEST(FanOutSideBySide, RefusedIndexesAreHandedBackNotRun) {
    const auto caller = std::this_thread::get_id();
    std::mutex mu;
    std::set<std::size_t> ran, refused;
    std::set<std::thread::id> ran_on;
    bool refused_on_caller = true;
    const auto out = fan_out_side_by_side(
        6,
        [&](std::size_t i) {
            std::lock_guard lock(mu);
            ran.insert(i);
            ran_on.insert(std::this_thread::get_id());
        },
        [&](std::size_t i) {
            std::lock_guard lock(mu);
            refused.insert(i);
            refused_on_caller = refused_on_caller && std::this_thread::get_id() == caller;
        },
        {}, [](std::size_t index) { return index == 1 || index == 4; });
    EXPECT_EQ(out.asked, 6u);
    EXPECT_EQ(out.started, 4u);
    EXPECT_EQ(ran, (std::set<std::size_t>{0, 2, 3, 5}));
    EXPECT_EQ(refused, (std::set<std::size_t>{1, 4}));
    EXPECT_TRUE(refused_on_caller);
    EXPECT_EQ(ran_on.size(), 4u);
    EXPECT_FALSE(ran_on.contains(caller));
}

// `meanwhile` runs while every unit is still under way: the units wait for
// it, and it waits until all of them have arrived.
TEST(FanOutSideBySide, MeanwhileRunsBeforeTheJoins) {
    constexpr std::size_t kUnits = 3;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::atomic<std::size_t> arrived{0}, saw_release{0};
    std::atomic<bool> released{false};
    bool all_arrived = false;
    const auto out = fan_out_side_by_side(
        kUnits,
        [&](std::size_t) {
            arrived.fetch_add(1);
            while (!released.load() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            if (released.load()) saw_release.fetch_add(1);
        },
        {},
        [&] {
            while (arrived.load() < kUnits && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            all_arrived = arrived.load() == kUnits;
            released.store(true);
        });
    EXPECT_EQ(out.started, kUnits);
    EXPECT_TRUE(all_arrived);
    EXPECT_EQ(saw_release.load(), kUnits);
}

} // namespace
} // namespace bm

// The one count of threads nobody joins: what the wait at exit waits for,
// and what it leaves behind.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/process.hpp"
#include "platform/threads.hpp"
#include "services/background.hpp"

namespace bm::platform {
namespace {

using namespace std::chrono_literals;

// A gate a thread waits at until the test opens it.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    bool reached = false;

    void pass() {
        std::unique_lock lock(mu);
        reached = true;
        cv.notify_all();
        cv.wait_for(lock, 30s, [&] { return open; });
    }
    bool wait_reached() {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 30s, [&] { return reached; });
    }
    void release() {
        std::lock_guard lock(mu);
        open = true;
        cv.notify_all();
    }
};

// A busy thread holds the wait until it ends, and what its body holds is
// gone by the time the wait returns: the exit may then tear anything down.
TEST(CountedThreads, TheWaitEndsOnlyWithTheBusyThreadAndWhatItHolds) {
    auto gate = std::make_shared<Gate>();
    auto held = std::make_shared<int>(1);
    const std::weak_ptr<int> watch = held;
    ASSERT_TRUE(start_counted_thread("test", [gate, held = std::move(held)] { gate->pass(); }));
    ASSERT_TRUE(gate->wait_reached());
    EXPECT_FALSE(wait_counted_threads_idle(50ms));
    gate->release();
    EXPECT_TRUE(wait_counted_threads_idle(30s));
    EXPECT_TRUE(watch.expired());
}

// The background runner's wait, the one the launcher makes at exit, is the
// same count: it waits for a thread the platform started as well.
TEST(CountedThreads, TheBackgroundWaitCoversThePlatformsThreads) {
    auto gate = std::make_shared<Gate>();
    ASSERT_TRUE(start_counted_thread("test", [gate] { gate->pass(); }));
    ASSERT_TRUE(gate->wait_reached());
    EXPECT_FALSE(wait_background_idle(50ms));
    gate->release();
    EXPECT_TRUE(wait_background_idle(30s));
}

// A parked thread does not hold the wait; once it leaves its parked scope it
// is busy again and does.
TEST(CountedThreads, AParkedThreadIsNotWaitedFor) {
    auto parked_gate = std::make_shared<Gate>();
    auto busy_gate = std::make_shared<Gate>();
    ASSERT_TRUE(start_counted_thread("test", [parked_gate, busy_gate] {
        {
            const ParkedScope parked;
            parked_gate->pass();
        }
        busy_gate->pass();
    }));
    ASSERT_TRUE(parked_gate->wait_reached());
    EXPECT_TRUE(wait_counted_threads_idle(30s));
    parked_gate->release();
    ASSERT_TRUE(busy_gate->wait_reached());
    EXPECT_FALSE(wait_counted_threads_idle(50ms));
    busy_gate->release();
    EXPECT_TRUE(wait_counted_threads_idle(30s));
}

// A body that throws ends its thread quietly; a parked scope on a thread
// nobody counts changes nothing.
TEST(CountedThreads, AThrowingBodyEndsAndAnUncountedThreadNeverParks) {
    ASSERT_TRUE(start_counted_thread("test", [] { throw std::runtime_error("boom"); }));
    EXPECT_TRUE(wait_counted_threads_idle(30s));
    {
        const ParkedScope parked;
        EXPECT_TRUE(wait_counted_threads_idle(30s));
    }
    EXPECT_TRUE(wait_counted_threads_idle(30s));
}

// A released child that keeps running is reaped by a parked thread: the
// wait goes on without it, and the child ends reaped, never a zombie.
TEST(CountedThreads, AReleasedChildIsReapedWithoutHoldingTheWait) {
    auto child = spawn_process({.program = "/bin/sh", .args = {"-c", "exec sleep 60"}});
    ASSERT_TRUE(child) << child.error().display();
    const int pid = child->pid();
    child->release();
    EXPECT_TRUE(wait_counted_threads_idle(30s));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // The reaper takes it: the pid is gone once reaped.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_NE(::kill(pid, 0), 0);
}

} // namespace
} // namespace bm::platform

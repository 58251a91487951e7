// A wait sized by ms_until never ends before its deadline: a time-out is
// reported only once it has happened.

#include <gtest/gtest.h>

#include <chrono>

#include "platform/clock.hpp"

namespace bm::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Clock, AWaitUntilADeadlineCoversAllOfItsTime) {
    // A part of a millisecond left is a whole millisecond to wait: rounded
    // down, a 400 ms probe reported its time-out after 399.8 ms.
    const auto deadline = Clock::now() + 10s + 300us;
    const int wait_ms = ms_until(deadline);
    const auto asked = Clock::now();
    EXPECT_GE(asked + std::chrono::milliseconds(wait_ms), deadline);
    EXPECT_LE(wait_ms, 10'001);

    EXPECT_EQ(ms_until(Clock::now() - 1ms), 0);
    EXPECT_EQ(ms_until(Clock::now() - 1h), 0);
}

} // namespace
} // namespace bm::platform

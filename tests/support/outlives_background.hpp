#pragma once
// A fixture that outlives its case's background threads. GoogleTest deletes
// a case's fixture before its listeners hear that the case ended, so the
// wait for background threads in test_main.cpp comes after the fixture's
// members are gone. A fixture that hands itself or one of its members to a
// seam a background thread may call (a probe, a fingerprint's report or
// recheck, a command's worker, a thread writing into the fixture's folder)
// derives from this one: its TearDown, which GoogleTest runs after the
// case's body, even a failed one, and before the fixture's destructor and
// members, waits for those threads. A case's own locals are gone before
// TearDown: a seam that may outlive the body owns what it touches.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "services/background.hpp"
#include "support/http_server.hpp" // kLoadedDeadline

namespace bm::test {

// Waits until no counted thread is busy: background work, probes, command
// workers and the platform's own (parked ones hold nothing of the case and
// are not waited for). Past kLoadedDeadline it says so and waits on: what
// the threads use must not go before them, and a case whose thread never
// ends is stopped by its time limit instead.
inline void wait_for_background_threads() {
    if (wait_background_idle(kLoadedDeadline)) return;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::fprintf(stderr, "%s.%s: background threads still running after %lld s; the fixture waits for them\n",
                 info ? info->test_suite_name() : "?", info ? info->name() : "?",
                 static_cast<long long>(kLoadedDeadline.count()));
    while (!wait_background_idle(std::chrono::minutes(1))) {}
}

class OutlivesBackground : public ::testing::Test {
  protected:
    // Final, so no fixture skips the wait: one with teardown of its own does
    // it in its destructor, which runs after this.
    void TearDown() final { wait_for_background_threads(); }
};

} // namespace bm::test

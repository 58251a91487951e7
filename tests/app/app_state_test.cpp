/*
 * Checks that the busy guard admits one holder at a time and frees the flag on every way out, and
 * that the game-folder snapshot serializes empty and filled states to fixed JSON.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "app_state.hpp"

namespace {

using bm::app::acquire_busy;
using bm::app::AppState;

TEST(BusyGuard, OneOfTwoRacingThreadsWinsEachRound) {
    AppState state;
    constexpr int kRounds = 2000;
    std::barrier sync(2);
    std::atomic<int> wins{0};
    std::atomic<int> busy_answers{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> inside{0};
    auto worker = [&] {
        for (int i = 0; i < kRounds; ++i) {
            // Both threads start each round together, so their acquire_busy calls race.
            sync.arrive_and_wait();
            {
                auto guard = acquire_busy(state);
                if (guard) {
                    ++wins;
                    // inside counts the holders present at once; seeing another holder here would
                    // be an overlap.
                    if (inside.fetch_add(1) != 0) ++overlaps;
                    inside.fetch_sub(1);
                } else {
                    EXPECT_EQ(guard.error(), "BUSY");
                    ++busy_answers;
                }
            }
            sync.arrive_and_wait(); // both guards are gone before the next round
        }
    };
    std::thread a(worker), b(worker);
    a.join();
    b.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(wins + busy_answers, 2 * kRounds);
    // A thread may win after the other's guard is already gone, so both can win in one round;
    // hence at least kRounds wins rather than exactly kRounds, while every call answers either a
    // win or BUSY.
    EXPECT_GE(wins.load(), kRounds) << "every round has a winner";
    EXPECT_TRUE(acquire_busy(state).has_value()) << "free again afterwards";
}

TEST(BusyGuard, ReleasedOnEveryWayOut) {
    AppState state;
    auto failing_command = [&]() -> std::expected<std::string, std::string> {
        auto guard = acquire_busy(state);
        if (!guard) return std::unexpected(guard.error());
        return std::unexpected(std::string("NO_GAME_DIR"));
    };
    EXPECT_EQ(failing_command().error(), "NO_GAME_DIR");
    auto held = acquire_busy(state);
    ASSERT_TRUE(held);
    EXPECT_EQ(failing_command().error(), "BUSY");
    // The moved-to guard holds the flag now, so the next acquire still fails while moved lives.
    auto moved = std::move(*held); // moving keeps the flag held
    EXPECT_FALSE(acquire_busy(state));
}

TEST(GameDirSnapshot, JsonFormOfEmptyAndFilledStates) {
    AppState state;
    EXPECT_EQ(bm::json::to_text(bm::app::game_dir_snapshot(state)),
              R"({"dir":null,"source":null,"candidates":[],"copy_from":null,"copy_to":null,"installing":null,)"
              R"("install_to":null})");
    {
        std::lock_guard lock(state.game_mutex);
        state.game.dir = "/games/Calderine-CN";
        state.game.source = bm::app::GameDirSource::Saved;
        // The second candidate is not valid UTF-8; the expected output shows its byte as a
        // replacement character.
        state.game.candidates = {"/mnt/a/Calderine", std::string("/mnt/b/bad\xff")};
        state.game.install_to = "/home/p/Games/Calderine-CN";
    }
    EXPECT_EQ(bm::json::to_text(bm::app::game_dir_snapshot(state)),
              R"({"dir":"/games/Calderine-CN","source":"saved","candidates":["/mnt/a/Calderine","/mnt/b/bad�"],)"
              R"("copy_from":null,"copy_to":null,"installing":null,"install_to":"/home/p/Games/Calderine-CN"})");
}

} // namespace

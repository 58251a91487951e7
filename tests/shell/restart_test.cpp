// Behaviour across launcher processes: what the page stores, and restarting.
#include <gtest/gtest.h>

#include <fstream>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/fake_game.hpp" // process_alive
#include "support/shell_harness.hpp"

namespace bm {
namespace {

struct Exit {
    int code = -1;
    std::string out;
};

// Runs the probe program and waits (with a deadline) for it to end.
Exit run_probe(const test::TempDir& dir, std::vector<std::string> args) {
    const std::string probe = std::string(BM_TEST_BINARY_DIR) + "/tests/shell_probe";
    const auto out = dir / "probe-out.txt";
    std::vector<char*> argv{const_cast<char*>(probe.c_str())};
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!std::freopen(out.c_str(), "w", stdout)) ::_exit(126);
        ::execv(probe.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    if (!test::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(60))) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return {};
    }
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, test::read_text(out)};
}

TEST(AcrossRestarts, LocalStorageSurvives) {
    test::TempDir dir;
    test::use_private_dirs(dir);
    const auto first = run_probe(dir, {"eval", "localStorage.setItem('consent', '同意 1'); return true;"});
    EXPECT_EQ(first.code, 0);
    EXPECT_EQ(first.out, "true\n");
    const auto second = run_probe(dir, {"eval", "return localStorage.getItem('consent');"});
    EXPECT_EQ(second.code, 0);
    EXPECT_EQ(second.out, "\"同意 1\"\n");
}

TEST(AcrossRestarts, RestartStartsANewInstanceThatOwnsTheGuard) {
    test::TempDir dir;
    test::use_private_dirs(dir);
    const auto pids = dir / "pids.txt";
    const auto first = run_probe(dir, {"restart", pids.string()});
    EXPECT_EQ(first.code, 0);
    // The new process writes its pid only after taking the guard itself.
    std::vector<long> seen;
    ASSERT_TRUE(test::wait_until(
        [&] {
            seen.clear();
            std::ifstream in(pids);
            for (long p; in >> p;)
                seen.push_back(p);
            return seen.size() == 2;
        },
        std::chrono::seconds(60)));
    EXPECT_NE(seen[0], seen[1]);
    // ...and then closes on its own. It is not our child: until whoever
    // inherited it reaps it, it stays a zombie, which has ended too.
    EXPECT_TRUE(
        test::wait_until([&] { return !test::process_alive(static_cast<int>(seen[1])); }, std::chrono::seconds(60)));
}

} // namespace
} // namespace bm

// "Is the game running" looks at the player's own processes only: on a shared
// machine another user's game of the same name does not hold up this player.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/processes.hpp"
#include "support/http_server.hpp"

namespace bm::platform {
namespace {

using namespace std::chrono_literals;

// The first argument the process shows in /proc.
std::string argv0_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string first;
    std::getline(in, first, '\0');
    return first;
}

TEST(ProcessRunning, CountsOnlyProcessesOfThePlayersOwnUser) {
    // CI runs as root, which may start a process as another user.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
    constexpr uid_t kOtherUser = 65534; // nobody
    const struct Row {
        const char* who;
        bool other_user;
        bool seen;
    } rows[] = {{"the player's own", false, true}, {"another user's", true, false}};
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.who);
        const std::string name = "bm-game-" + std::to_string(::getpid()) + "-" + std::to_string(++n) + ".exe";
        const std::string argv0 = "/games/" + name;
        ASSERT_FALSE(process_running(name));
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (row.other_user && (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0)) ::_exit(126);
            ::execl("/bin/sleep", argv0.c_str(), "60", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ASSERT_TRUE(test::wait_until([&] { return argv0_of(child) == argv0; }, 10s)) << "the process did not start";
        EXPECT_EQ(process_running(name), row.seen);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
}

} // namespace
} // namespace bm::platform

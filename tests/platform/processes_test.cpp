// "Is the game running" looks at the player's own processes only: on a shared
// machine another user's game of the same name does not hold up this player.
// Helpers a library started for us are found among our own children and
// ended when they linger.
#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <sys/socket.h>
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
        ASSERT_TRUE(test::wait_until([&] { return argv0_of(child) == argv0; })) << "the process did not start";
        EXPECT_EQ(process_running(name), row.seen);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
}

// The executable's file name of a process, empty once it has ended.
std::string exe_of(pid_t pid) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename().string();
}

// A lingering helper is asked to end and killed only when it ignores the
// ask; one that ends on its own is left to do so.
TEST(ChildProcesses, EndsOnlyThoseThatLingerAskingFirst) {
    const struct Row {
        const char* what;
        const char* program;
        const char* arg;
        bool ignores_term;
        bool ends_on_its_own;
        int ended_by; // the signal that ended it, 0 when it exited
    } rows[] = {
        {"one that ends on its own", "/bin/cat", nullptr, false, true, 0},
        {"one that ends when asked", "/bin/sleep", "60", false, false, SIGTERM},
        {"one that ignores the ask", "/bin/sleep", "60", true, false, SIGKILL},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        int input[2];
        ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (row.ignores_term) std::signal(SIGTERM, SIG_IGN); // kept across exec
            ::dup2(input[0], 0);
            ::execl(row.program, row.program, row.arg, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(input[0]);
        const std::string name = std::filesystem::path(row.program).filename();
        ASSERT_TRUE(test::wait_until([&] { return exe_of(child) == name; })) << "the process did not start";

        const std::array<std::string_view, 1> other{"WebKitWebProcess"};
        EXPECT_TRUE(ChildProcesses::named(other).running().empty()) << "only children of the names asked for";
        const std::array<std::string_view, 2> names{"WebKitWebProcess", name};
        auto helpers = ChildProcesses::named(names);
        EXPECT_EQ(helpers.running(), std::vector<int>{child});
        if (row.ends_on_its_own) {
            ::close(input[1]); // cat reads to the end and exits
            EXPECT_TRUE(helpers.wait(test::kLoadedDeadline));
        }
        EXPECT_EQ(helpers.end_running(5s), row.ends_on_its_own ? std::vector<int>{} : std::vector<int>{child});
        EXPECT_TRUE(helpers.running().empty());

        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, WNOHANG), child) << "ended before end_running returned";
        if (row.ended_by == 0) {
            EXPECT_TRUE(WIFEXITED(status));
        } else {
            EXPECT_TRUE(WIFSIGNALED(status));
            EXPECT_EQ(WTERMSIG(status), row.ended_by);
        }
        if (!row.ends_on_its_own) ::close(input[1]);
    }
}

// A helper can tell the library that started it its id over a socket set to
// receive the sender's credentials: those sockets of ours are counted while
// they are open, and no other.
TEST(SocketsReceivingCredentials, CountsOnlyOursSetToReceiveThem) {
    const std::size_t before = sockets_receiving_credentials();
    int plain[2];
    int asking[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, plain), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, asking), 0);
    EXPECT_EQ(sockets_receiving_credentials(), before);
    const int on = 1;
    ASSERT_EQ(::setsockopt(asking[0], SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
    EXPECT_EQ(sockets_receiving_credentials(), before + 1);
    ::close(asking[0]);
    EXPECT_EQ(sockets_receiving_credentials(), before);
    for (const int fd : {plain[0], plain[1], asking[1]})
        ::close(fd);
}

} // namespace
} // namespace bm::platform

/*
 * Starts the launcher through /bin/sh with the reader module and its output path in the
 * environment, polls until the shell ends or the deadline passes, then reads back the window texts
 * and captured stderr.
 */
#include "support/message_window.hpp"

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/http_server.hpp" // wait_until
#include "support/temp_dir.hpp"

namespace bm::test {

MessageWindowRun run_reading_message_windows(const std::filesystem::path& exe, const std::string& env,
                                             std::chrono::milliseconds deadline, const std::string& before) {
    const auto shown = exe.parent_path() / "message-windows.txt";
    const auto err = exe.parent_path() / "stderr.txt";
    const auto reader = std::filesystem::path(BM_TEST_BINARY_DIR) / "tests" / "bm_message_window_reader.so";
    // With exec the shell becomes env, and env becomes the launcher, so the spawned pid is the
    // launcher itself and SIGKILL reaches it.
    const std::string cmd = before + " exec env " + env + " GTK_MODULES='" + reader.string() +
                            "' BM_TEST_MESSAGE_WINDOW_OUT='" + shown.string() + "' '" + exe.string() + "' 2>'" +
                            err.string() + "' >/dev/null </dev/null";
    MessageWindowRun run;
    pid_t pid = 0;
    const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
    // If spawning fails, the result has no exit code and empty texts.
    if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return run;
    int status = 0;
    // WNOHANG keeps each poll from blocking, so wait_until can bound the wait.
    if (wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, deadline)) {
        if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    } else {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    // The files are read even after a kill, so whatever was written before it is still returned.
    run.shown = read_text(shown);
    run.stderr_text = read_text(err);
    return run;
}

} // namespace bm::test

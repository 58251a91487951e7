#pragma once
// "Is a program running" without a task-list program: a scan of /proc; and
// the helper processes a library started for us, awaited and ended by us.

#include <chrono>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace bm::platform {

// True when some process of ours (running as our user: another user's game
// on a shared machine is not the player's) has an executable (/proc/N/exe)
// or first argument (/proc/N/cmdline, which is what a Wine-run program
// shows) with the file name `exe_name`, compared without regard to ASCII
// case; '/' and '\' both end a folder in the argument. The comm field is not
// used: it is cut to 15 characters. A /proc that cannot be read counts as
// nothing running.
bool process_running(std::string_view exe_name);

// How many of this process's sockets are set to receive the credentials of
// whoever sends on them (SO_PASSCRED): the way a library that starts a
// helper learns the helper's id from the helper itself, before the helper
// is of any use to it (the webview does so for each of its page's
// processes). None when /proc cannot be read.
std::size_t sockets_receiving_credentials();

// Children of ours found by their executable's file name (helpers a library
// started for us, such as the webview's page and network processes), each
// held by a process descriptor (pidfd) from the moment it is found: one that
// ends and whose id is then reused is never taken for another process.
class ChildProcesses {
  public:
    ChildProcesses() = default;
    ChildProcesses(ChildProcesses&& o) noexcept;
    ChildProcesses& operator=(ChildProcesses&& o) noexcept;
    ChildProcesses(const ChildProcesses&) = delete;
    ChildProcesses& operator=(const ChildProcesses&) = delete;
    ~ChildProcesses();

    // Our children (this process is their parent) whose executable's file
    // name is one of `exe_names`, compared exactly. None when /proc cannot
    // be read.
    static ChildProcesses named(std::span<const std::string_view> exe_names);

    // The ids of those that have not ended; one that has ended but was not
    // yet reaped by whoever started it has ended.
    std::vector<int> running() const;
    // Waits at most `limit` for one of those still running to end; true
    // once none runs.
    bool wait(std::chrono::milliseconds limit) const;
    // Ends those still running: asks them to end (SIGTERM) and kills those
    // still running `grace` later (SIGKILL), then waits as long again for
    // them to be gone. The ids of those it had to end.
    std::vector<int> end_running(std::chrono::milliseconds grace);

  private:
    struct Child {
        int pid;
        int fd; // the pidfd
    };
    void close_all();
    std::vector<Child> children_;
};

} // namespace bm::platform

#pragma once
// One running instance per user: a lock file held for the life of the
// process and a unix socket on which later launches hand over. The lock
// lives in $XDG_RUNTIME_DIR (a private per-user folder), else in a private
// folder of our own in the player's home; the socket is an abstract one named
// after that folder, and whoever connects must be this user. Needs no D-Bus
// session bus.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"

namespace bm::shell {

// The folder holding the lock and the socket: $XDG_RUNTIME_DIR when it is an
// absolute folder owned by this user and writable by no one else, otherwise
// $HOME/.cache/<identifier>, created private (0700) and checked the same way.
// Never a shared folder such as /tmp, where another user could create it first.
Result<std::filesystem::path> instance_dir(const std::string& identifier);

class InstanceGuard;

// What a launch found when it asked for the guard.
struct GuardOutcome {
    enum class Kind {
        Primary,    // this process is the one instance: `guard` holds the lock
        HandedOver, // a running instance's window took this launch: end now
        Refused,    // a live process holds the lock but took no hand-over: end now
        Unguarded,  // no lock could be taken at all (no private folder, ...)
    };
    Kind kind = Kind::Unguarded;
    std::unique_ptr<InstanceGuard> guard;
    // Refused and Unguarded; for Primary, why later launches cannot hand
    // over (the lock is held all the same), else empty.
    std::string reason;
};

// The abstract socket's name (without its leading zero byte) for the private
// folder that instance_dir gives.
Result<std::string> instance_socket_name(const std::string& identifier);

// A later launch that has reached the running instance and waits for its
// answer. Copies share its connection, which closes unanswered when the last
// copy goes or the guard stops listening: its sender then goes on waiting
// for the lock.
class PendingLaunch {
  public:
    std::vector<std::string> args;
    std::string cwd;

    // Answers the launch; true when its sender was still there to read the
    // answer (it ends now, counting on this instance's window), false when it
    // had given up, the guard has stopped listening, or it was answered
    // already.
    bool take() const;

  private:
    friend class InstanceGuard;
    struct Connection;
    std::shared_ptr<Connection> connection_;
};

class InstanceGuard {
  public:
    // Runs on the listener's thread and must not block: it hands the launch
    // to whoever shows the window, which takes it there.
    using OnLaunch = std::function<void(PendingLaunch launch)>;

    ~InstanceGuard();
    InstanceGuard(const InstanceGuard&) = delete;
    InstanceGuard& operator=(const InstanceGuard&) = delete;

    // Becomes the primary instance, or hands `args` and `cwd` to the running
    // one. Waits `timeout` for a running instance that has not opened its
    // socket yet, is slow to acknowledge or is ending, and gives up only on
    // a lock still held once that time is over (its last ask adds up to
    // about 150 ms).
    static GuardOutcome acquire(const std::string& identifier, const std::vector<std::string>& args,
                                const std::string& cwd, std::chrono::milliseconds timeout);

    // Starts reading later launches on a thread of its own; each connection
    // gets a short time to deliver its message, then goes to `on_launch`
    // unanswered. Connections from another user are refused.
    void listen(OnLaunch on_launch);

    // Answers no launch from now on, not even one read already and not yet
    // taken; the lock stays held, so a later launch waits for it instead of
    // handing over to an instance that is ending.
    void stop_listening();
    // Gives up the lock and the socket (a restart must not hand over to us).
    void release();

    const std::string& socket_name() const { return socket_name_; }

  private:
    InstanceGuard() = default;
    void serve();

    int lock_fd_ = -1;
    int listen_fd_ = -1;
    int wake_fd_ = -1; // an eventfd that stops the listener thread
    std::thread listener_;
    std::filesystem::path lock_path_;
    std::string socket_name_;
    std::shared_ptr<const OnLaunch> on_launch_;
    // Launches given to `on_launch_` and maybe not taken yet: the listener's
    // thread adds to it, stop_listening reads it once that thread has ended.
    std::vector<std::weak_ptr<PendingLaunch::Connection>> given_;
};

// This process's arguments (from /proc/self/cmdline, without the program).
std::vector<std::string> own_arguments();

} // namespace bm::shell

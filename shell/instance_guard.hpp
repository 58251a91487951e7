#pragma once
// One running instance per user: a lock file held for the life of the
// process and a unix socket beside it on which later launches hand over.
// Both live in $XDG_RUNTIME_DIR (a private per-user folder), else in a
// private folder of our own under /tmp. Needs no D-Bus session bus.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace bm::shell {

// The folder holding the lock and the socket: $XDG_RUNTIME_DIR when it is an
// absolute folder owned by this user and writable by no one else, otherwise
// /tmp/<identifier>-<uid>, created private (0700) and checked the same way.
Result<std::filesystem::path> instance_dir(const std::string& identifier);

class InstanceGuard {
  public:
    using OnLaunch = std::function<void(std::vector<std::string> args, std::string cwd)>;

    ~InstanceGuard();
    InstanceGuard(const InstanceGuard&) = delete;
    InstanceGuard& operator=(const InstanceGuard&) = delete;

    // Becomes the primary instance (returns the guard), or hands `args` and
    // `cwd` to the running one and returns nullptr once it has acknowledged.
    // Waits at most `timeout` for a running instance that has not opened its
    // socket yet.
    static Result<std::unique_ptr<InstanceGuard>> acquire(const std::string& identifier,
                                                          const std::vector<std::string>& args, const std::string& cwd,
                                                          std::chrono::milliseconds timeout);

    // Starts answering later launches on the default GLib main context;
    // `on_launch` runs on that context's thread. Connections from another
    // user are refused.
    void listen(OnLaunch on_launch);

    // Gives up the lock and the socket (a restart must not hand over to us).
    void release();

    const std::filesystem::path& socket_path() const { return socket_path_; }

  private:
    InstanceGuard() = default;
    void accept_one();
    static int on_readable(int fd, unsigned condition, void* self);

    int lock_fd_ = -1;
    int listen_fd_ = -1;
    unsigned source_id_ = 0;
    std::filesystem::path lock_path_;
    std::filesystem::path socket_path_;
    OnLaunch on_launch_;
};

// This process's arguments (from /proc/self/cmdline, without the program).
std::vector<std::string> own_arguments();

} // namespace bm::shell

#include "shell/instance_guard.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>
#include <glib-unix.h>
#include <glib.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "platform/env.hpp"

namespace bm::shell {
namespace {

constexpr std::size_t kMaxMessage = 64 * 1024;

// A folder we may trust with the lock and socket: ours, and nobody else can
// plant or swap entries in it.
Status check_private_dir(const std::filesystem::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return fail(CoreError::io_errno(errno));
    if (!S_ISDIR(st.st_mode)) return fail(CoreError::io(fmt::format("{} is not a folder", dir.string())));
    if (st.st_uid != ::geteuid()) return fail(CoreError::io(fmt::format("{} belongs to another user", dir.string())));
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return fail(CoreError::io(fmt::format("{} is writable by other users", dir.string())));
    return {};
}

bool peer_is_us(int fd) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == ::geteuid();
}

Result<sockaddr_un> socket_address(const std::filesystem::path& p) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string s = p.string();
    if (s.size() >= sizeof addr.sun_path) return fail(CoreError::io(fmt::format("socket path too long: {}", s)));
    std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
    return addr;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads until end of stream, the size limit or the deadline.
std::string read_until_eof(int fd, std::chrono::milliseconds budget) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + budget;
    char buf[4096];
    while (out.size() < kMaxMessage) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Hands this launch to the running instance. Ok(true) once acknowledged,
// Ok(false) when nobody listens (yet).
Result<bool> hand_over(const std::filesystem::path& socket_path, const std::vector<std::string>& args,
                       const std::string& cwd) {
    auto addr = socket_address(socket_path);
    if (!addr) return fail(addr.error());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(CoreError::io_errno(errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
        ::close(fd);
        return false;
    }
    if (!peer_is_us(fd)) {
        ::close(fd);
        return fail(CoreError::io("the instance socket belongs to another user"));
    }
    nlohmann::json msg = {{"args", args}, {"cwd", cwd}};
    const bool sent = write_all(fd, json::dump(msg)) && ::shutdown(fd, SHUT_WR) == 0;
    const std::string reply = sent ? read_until_eof(fd, std::chrono::seconds(10)) : std::string();
    ::close(fd);
    if (reply != "ok\n") return fail(CoreError::io("the running instance did not acknowledge the launch"));
    return true;
}

} // namespace

Result<std::filesystem::path> instance_dir(const std::string& identifier) {
    if (auto rt = platform::env("XDG_RUNTIME_DIR"); rt && !rt->empty() && rt->front() == '/') {
        if (check_private_dir(*rt)) return std::filesystem::path(*rt);
        log_line(fmt::format("single-instance: XDG_RUNTIME_DIR is not private, using /tmp"));
    }
    std::filesystem::path dir = fmt::format("/tmp/{}-{}", identifier, ::geteuid());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(CoreError::io_errno(errno));
    if (auto ok = check_private_dir(dir); !ok) return fail(ok.error());
    return dir;
}

std::vector<std::string> own_arguments() {
    std::vector<std::string> out;
    std::string all;
    if (FILE* f = std::fopen("/proc/self/cmdline", "rb")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            all.append(buf, n);
        std::fclose(f);
    }
    std::size_t start = 0;
    while (start < all.size()) {
        const std::size_t end = all.find('\0', start);
        out.emplace_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (!out.empty()) out.erase(out.begin());
    return out;
}

Result<std::unique_ptr<InstanceGuard>> InstanceGuard::acquire(const std::string& identifier,
                                                              const std::vector<std::string>& args,
                                                              const std::string& cwd,
                                                              std::chrono::milliseconds timeout) {
    auto dir = instance_dir(identifier);
    if (!dir) return fail(dir.error());
    const auto lock_path = *dir / (identifier + ".lock");
    const auto socket_path = *dir / (identifier + ".sock");

    const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) return fail(CoreError::io_errno(errno));

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) break; // we are the one instance
        if (errno != EWOULDBLOCK && errno != EINTR) {
            const int e = errno;
            ::close(lock_fd);
            return fail(CoreError::io_errno(e));
        }
        auto handed = hand_over(socket_path, args, cwd);
        if (!handed) {
            ::close(lock_fd);
            return fail(handed.error());
        }
        if (*handed) {
            ::close(lock_fd);
            return std::unique_ptr<InstanceGuard>();
        }
        // The running instance holds the lock but has not opened its socket yet.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::close(lock_fd);
            return fail(CoreError::io("the running instance does not answer"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    std::unique_ptr<InstanceGuard> g(new InstanceGuard());
    g->lock_fd_ = lock_fd;
    g->lock_path_ = lock_path;
    g->socket_path_ = socket_path;

    // Holding the lock makes any socket file left behind ours to replace.
    ::unlink(socket_path.c_str());
    auto addr = socket_address(socket_path);
    if (!addr) return fail(addr.error());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(CoreError::io_errno(errno));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 || ::listen(fd, 16) != 0) {
        const int e = errno;
        ::close(fd);
        return fail(CoreError::io_errno(e));
    }
    ::chmod(socket_path.c_str(), 0600);
    g->listen_fd_ = fd;
    return g;
}

void InstanceGuard::listen(OnLaunch on_launch) {
    on_launch_ = std::move(on_launch);
    if (listen_fd_ < 0 || source_id_ != 0) return;
    source_id_ = g_unix_fd_add(
        listen_fd_, G_IO_IN,
        [](int fd, GIOCondition c, gpointer self) -> gboolean {
            return on_readable(fd, static_cast<unsigned>(c), self);
        },
        this);
}

int InstanceGuard::on_readable(int, unsigned, void* self) {
    static_cast<InstanceGuard*>(self)->accept_one();
    return G_SOURCE_CONTINUE;
}

void InstanceGuard::accept_one() {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    if (!peer_is_us(fd)) {
        log_line("single-instance: refused a connection from another user");
        ::close(fd);
        return;
    }
    // The peer is this user's own launch; it writes one small message and
    // closes its side, so this read is short.
    const std::string text = read_until_eof(fd, std::chrono::seconds(2));
    std::vector<std::string> args;
    std::string cwd;
    if (auto v = json::parse(text); v && v->is_object()) {
        if (auto a = v->find("args"); a != v->end() && a->is_array())
            for (const auto& x : *a)
                if (x.is_string()) args.push_back(x.get<std::string>());
        if (auto c = v->find("cwd"); c != v->end() && c->is_string()) cwd = c->get<std::string>();
    } else {
        ::close(fd);
        return;
    }
    write_all(fd, "ok\n");
    ::close(fd);
    log_line("single-instance: another launch handed over");
    if (on_launch_) on_launch_(std::move(args), std::move(cwd));
}

void InstanceGuard::release() {
    if (source_id_ != 0) {
        g_source_remove(source_id_);
        source_id_ = 0;
    }
    if (listen_fd_ >= 0) {
        ::unlink(socket_path_.c_str());
        ::close(listen_fd_);
        listen_fd_ = -1;
    }
    if (lock_fd_ >= 0) {
        ::close(lock_fd_); // closing the last descriptor drops the flock
        lock_fd_ = -1;
    }
}

InstanceGuard::~InstanceGuard() { release(); }

} // namespace bm::shell

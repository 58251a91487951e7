#include "shell/instance_guard.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "base/json.hpp"
#include "platform/env.hpp"
#include "platform/paths.hpp"
#include "services/log.hpp"

namespace bm::shell {
namespace {

// A message longer than this is still a launch (its arguments are unused),
// read to its end without being kept.
constexpr std::size_t kMaxMessage = 64 * 1024;
// A launch writes its message as soon as it connects; one that stays silent
// longer than this is dropped, and at most this many wait at once, so silent
// local connections can never hold up a real hand-over.
constexpr auto kMessageTime = std::chrono::milliseconds(1000);
constexpr std::size_t kMaxWaiting = 16;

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

// An abstract socket: no file that could be in the way, and a name that
// never outgrows the address, however long the home folder's path is.
struct SocketAddress {
    sockaddr_un addr{};
    socklen_t len = 0;
};

SocketAddress socket_address(const std::string& name) {
    SocketAddress a;
    a.addr.sun_family = AF_UNIX;
    const std::size_t n = std::min(name.size(), sizeof a.addr.sun_path - 1);
    std::memcpy(a.addr.sun_path + 1, name.data(), n); // sun_path[0] stays 0: abstract
    a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
    return a;
}

// The socket's name follows the folder holding the lock: one lock, one
// socket, whichever private folder this session uses.
Result<std::string> socket_name_for(const std::filesystem::path& dir, const std::string& identifier) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return fail(CoreError::io_errno(errno));
    return fmt::format("{}/{}/{:x}-{:x}", identifier.substr(0, 48), ::geteuid(), static_cast<std::uint64_t>(st.st_dev),
                       static_cast<std::uint64_t>(st.st_ino));
}

// Whatever stands at the lock's name that is no regular file (a link, a
// folder, a pipe) goes: the folder is private, so only this user put it there.
void clear_lock_name(const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return;
    std::error_code ec;
    if (S_ISDIR(st.st_mode))
        std::filesystem::remove_all(p, ec); // links inside are removed, never followed
    else
        ::unlink(p.c_str());
}

// The lock file, made anew when something else holds its name.
Result<int> open_lock_file(const std::filesystem::path& p) {
    int err = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd >= 0) {
            struct stat st {};
            if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return fd;
            ::close(fd);
            err = EINVAL;
        } else if (errno == ELOOP || errno == EISDIR || errno == ENXIO) {
            err = errno;
        } else {
            return fail(CoreError::io_errno(errno));
        }
        clear_lock_name(p);
    }
    return fail(CoreError::io(fmt::format("cannot make the lock file {}: {}", p.string(), std::strerror(err))));
}

// Whether `fd` is still the file at `p`: a launch that replaced the name
// meanwhile makes a lock on the old file worthless.
bool still_named(int fd, const std::filesystem::path& p) {
    struct stat held {
    }, named{};
    return ::fstat(fd, &held) == 0 && ::lstat(p.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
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
        // Waits until the deadline itself, never a fraction of a millisecond
        // short of it (a caller would take that for time left to try again);
        // past it, what has arrived is still read: an answer written just
        // then counts, as its writer already acts on it.
        const auto left =
            std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                     std::chrono::milliseconds(0));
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

// The parsed hand-over message, or none when it is not one.
std::optional<std::pair<std::vector<std::string>, std::string>> parse_launch(const std::string& text) {
    auto v = json::parse(text);
    if (!v || !v->is_object()) return std::nullopt;
    std::vector<std::string> args;
    std::string cwd;
    if (auto a = v->find("args"); a != v->end() && a->is_array())
        for (const auto& x : *a)
            if (x.is_string()) args.push_back(x.get<std::string>());
    if (auto c = v->find("cwd"); c != v->end() && c->is_string()) cwd = c->get<std::string>();
    return std::pair{std::move(args), std::move(cwd)};
}

// Hands this launch to the running instance. Ok(true) once its window has
// taken it, Ok(false) when nobody listens (yet). A launch left unanswered
// within `budget` gives up and closes its end, so the window, when it comes
// to it, finds nobody to show itself for.
Result<bool> hand_over(const std::string& socket_name, const std::vector<std::string>& args, const std::string& cwd,
                       std::chrono::milliseconds budget) {
    const auto addr = socket_address(socket_name);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(CoreError::io_errno(errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr.addr), addr.len) != 0) {
        ::close(fd);
        return false;
    }
    if (!peer_is_us(fd)) {
        ::close(fd);
        return fail(CoreError::io("the instance socket belongs to another user"));
    }
    nlohmann::json msg = {{"args", args}, {"cwd", cwd}};
    const bool sent = write_all(fd, json::dump(msg)) && ::shutdown(fd, SHUT_WR) == 0;
    const std::string reply = sent ? read_until_eof(fd, budget) : std::string();
    ::close(fd);
    if (reply != "ok\n") return fail(CoreError::io("the running instance did not acknowledge the launch"));
    return true;
}

} // namespace

struct PendingLaunch::Connection {
    explicit Connection(int f) : fd(f) {}
    ~Connection() { close_unanswered(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Its sender sees the end without an answer and waits for the lock.
    void close_unanswered() {
        std::lock_guard lk(mu);
        if (fd < 0) return;
        ::close(fd);
        fd = -1;
        log_line("single-instance: left another launch unanswered, it waits for the lock");
    }

    std::mutex mu;
    int fd;
};

bool PendingLaunch::take() const {
    if (!connection_) return false;
    std::lock_guard lk(connection_->mu);
    int& fd = connection_->fd;
    if (fd < 0) return false;
    // A sender that gave up waiting has closed its end (showing its player
    // why it ends): the answer then fails, and the launch is not taken.
    const bool answered = write_all(fd, "ok\n");
    ::close(fd);
    fd = -1;
    log_line(answered ? "single-instance: another launch handed over"
                      : "single-instance: dropped a launch that had stopped waiting");
    return answered;
}

Result<std::filesystem::path> instance_dir(const std::string& identifier) {
    if (auto rt = platform::env("XDG_RUNTIME_DIR"); rt && !rt->empty() && rt->front() == '/') {
        if (check_private_dir(*rt)) return std::filesystem::path(*rt);
        log_line("single-instance: XDG_RUNTIME_DIR is not private, using the home folder");
    }
    const auto home = platform::env("HOME");
    if (!home || home->empty() || home->front() != '/')
        return fail(CoreError::io("no private folder for the instance lock: HOME is not set"));
    const std::filesystem::path dir = std::filesystem::path(*home) / ".cache" / identifier;
    platform::ensure_private_dir(dir);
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

Result<std::string> instance_socket_name(const std::string& identifier) {
    auto dir = instance_dir(identifier);
    if (!dir) return fail(dir.error());
    return socket_name_for(*dir, identifier);
}

GuardOutcome InstanceGuard::acquire(const std::string& identifier, const std::vector<std::string>& args,
                                    const std::string& cwd, std::chrono::milliseconds timeout) {
    using Kind = GuardOutcome::Kind;
    auto unguarded = [](const CoreError& e) { return GuardOutcome{Kind::Unguarded, nullptr, e.display()}; };
    auto dir = instance_dir(identifier);
    if (!dir) return unguarded(dir.error());
    const auto lock_path = *dir / (identifier + ".lock");
    auto socket_name = socket_name_for(*dir, identifier);
    if (!socket_name) return unguarded(socket_name.error());

    auto opened = open_lock_file(lock_path);
    if (!opened) return unguarded(opened.error());
    int lock_fd = *opened;

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int renamed = 0;
    for (;;) {
        // Only a look at the lock taken once the wait is over ends it: the
        // holder may let go while this launch waits for an answer or is not
        // run, and a launch that gave up on a lock already free would end
        // with no launcher running.
        const bool last_look = std::chrono::steady_clock::now() >= deadline;
        if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
            if (still_named(lock_fd, lock_path)) break; // we are the one instance
            // Another launch replaced the name after we opened it: lock what it names now.
            ::close(lock_fd);
            if (++renamed == 4) return unguarded(CoreError::io("the lock file keeps being replaced"));
            opened = open_lock_file(lock_path);
            if (!opened) return unguarded(opened.error());
            lock_fd = *opened;
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            const int e = errno;
            ::close(lock_fd);
            return unguarded(CoreError::io_errno(e));
        }
        // A live process holds the lock (a flock ends with its holder): from
        // here on this launch either hands over or ends, never runs beside it.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto handed = hand_over(*socket_name, args, cwd, std::max(left, std::chrono::milliseconds(100)));
        if (handed && *handed) {
            ::close(lock_fd);
            return {Kind::HandedOver, nullptr, {}};
        }
        if (last_look) {
            ::close(lock_fd);
            return {Kind::Refused, nullptr,
                    handed ? std::string("the running instance does not answer") : handed.error().display()};
        }
        // Not listening yet, or it did not acknowledge: ask again shortly.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    std::unique_ptr<InstanceGuard> g(new InstanceGuard());
    g->lock_fd_ = lock_fd;
    g->lock_path_ = lock_path;
    g->socket_name_ = *socket_name;

    // The lock is ours from here on: a socket that cannot be opened only
    // costs the hand-over (later launches end unanswered), never the lock.
    const auto addr = socket_address(*socket_name);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return {Kind::Primary, std::move(g), fmt::format("cannot listen: {}", std::strerror(errno))};
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr.addr), addr.len) != 0 || ::listen(fd, 16) != 0) {
        const int e = errno;
        ::close(fd);
        return {Kind::Primary, std::move(g), fmt::format("cannot listen: {}", std::strerror(e))};
    }
    g->listen_fd_ = fd;
    return {Kind::Primary, std::move(g), {}};
}

void InstanceGuard::listen(OnLaunch on_launch) {
    on_launch_ = std::make_shared<const OnLaunch>(std::move(on_launch));
    if (listen_fd_ < 0 || listener_.joinable()) return;
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        log_line(fmt::format("single-instance: cannot listen: {}", std::strerror(errno)));
        return;
    }
    try {
        listener_ = std::thread([this] { serve(); });
    } catch (const std::system_error& e) {
        log_line(fmt::format("single-instance: cannot listen: {}", e.what()));
    }
}

// The listener: accepts launches and reads every waiting connection at once
// with poll, so one silent peer delays no other.
void InstanceGuard::serve() {
    struct Waiting {
        int fd;
        std::chrono::steady_clock::time_point deadline;
        std::string text;
        bool too_long = false;
    };
    std::vector<Waiting> waiting;
    auto drop = [&](std::size_t i) {
        ::close(waiting[i].fd);
        waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
    };
    // Launches still waiting when the guard stops get no answer: they go on
    // asking until the lock is free and start on their own.
    struct CloseAll {
        std::vector<Waiting>& w;
        ~CloseAll() {
            for (const auto& x : w)
                ::close(x.fd);
        }
    } close_all{waiting};
    for (;;) {
        std::vector<pollfd> fds{{wake_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        if (waiting.size() >= kMaxWaiting) fds[1].fd = -1; // let the backlog hold the rest
        for (const auto& w : waiting)
            fds.push_back({w.fd, POLLIN, 0});
        int wait_ms = -1;
        const auto now = std::chrono::steady_clock::now();
        for (const auto& w : waiting) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(w.deadline - now).count();
            const int ms = static_cast<int>(std::max<long long>(left, 0) + 1);
            wait_ms = wait_ms < 0 ? ms : std::min(wait_ms, ms);
        }
        if (::poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) return;
        if (fds[0].revents) return; // released

        for (std::size_t i = waiting.size(); i-- > 0;) {
            const short ev = fds[2 + i].revents;
            if (ev == 0) {
                if (std::chrono::steady_clock::now() >= waiting[i].deadline) {
                    log_line("single-instance: dropped a launch that sent nothing");
                    drop(i);
                }
                continue;
            }
            char buf[4096];
            const ssize_t n = ::recv(waiting[i].fd, buf, sizeof buf, 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n > 0) {
                auto& w = waiting[i];
                if (!w.too_long && w.text.size() + static_cast<std::size_t>(n) > kMaxMessage) {
                    w.too_long = true;
                    w.text = std::string();
                }
                if (!w.too_long) w.text.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            // End of the message (or a broken connection). One too long to
            // keep is a launch all the same, with its arguments unread.
            std::optional<std::pair<std::vector<std::string>, std::string>> launch;
            if (n == 0)
                launch = waiting[i].too_long ? std::pair{std::vector<std::string>{}, std::string()}
                                             : parse_launch(waiting[i].text);
            if (!launch) {
                drop(i);
                continue;
            }
            // Unanswered until the window takes it: an answer from here would
            // end the launch even if the window closed before it came back.
            PendingLaunch pending;
            pending.args = std::move(launch->first);
            pending.cwd = std::move(launch->second);
            pending.connection_ = std::make_shared<PendingLaunch::Connection>(waiting[i].fd);
            waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
            std::erase_if(given_, [](const auto& c) { return c.expired(); });
            given_.push_back(pending.connection_);
            log_line("single-instance: another launch waits for its answer");
            if (on_launch_ && *on_launch_) (*on_launch_)(std::move(pending));
        }

        if (fds[1].fd >= 0 && (fds[1].revents & POLLIN)) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) continue;
            if (!peer_is_us(fd)) {
                log_line("single-instance: refused a connection from another user");
                ::close(fd);
                continue;
            }
            waiting.push_back({fd, std::chrono::steady_clock::now() + kMessageTime, {}});
        }
    }
}

void InstanceGuard::stop_listening() {
    if (listener_.joinable()) {
        const std::uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
        listener_.join();
    }
    // Read but not taken yet: answered by nobody now, so their senders wait
    // for the lock rather than end on a window that is going.
    for (const auto& given : given_)
        if (auto c = given.lock()) c->close_unanswered();
    given_.clear();
    if (wake_fd_ >= 0) {
        ::close(wake_fd_);
        wake_fd_ = -1;
    }
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
    }
}

void InstanceGuard::release() {
    stop_listening();
    if (lock_fd_ >= 0) {
        ::close(lock_fd_); // closing the last descriptor drops the flock
        lock_fd_ = -1;
    }
}

InstanceGuard::~InstanceGuard() { release(); }

} // namespace bm::shell

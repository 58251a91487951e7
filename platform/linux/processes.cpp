/*
 * Inspects processes through /proc: whether a program of a given name runs as the current user,
 * how many of this process's sockets accept passed credentials, and which direct children have
 * given names. ChildProcesses holds a pidfd for each such child, so waits and signals reach that
 * exact process even after its id is reused. named collects the children, running and wait poll
 * the descriptors, and end_running sends SIGTERM and then SIGKILL after a grace period;
 * descriptors are closed on destruction and on move assignment.
 */
#include "platform/processes.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace bm::platform {

namespace {

// Both '/' and '\\' count as separators, so a Windows path in a command line also yields its last
// part: "C:\\Games\\x.exe" gives "x.exe".
std::string_view base_name(std::string_view p) {
    const auto cut = p.find_last_of("/\\");
    return cut == std::string_view::npos ? p : p.substr(cut + 1);
}

// Only names made entirely of digits are process folders, so entries such as "self" are skipped;
// an empty name is refused.
bool all_digits(const char* s) {
    if (*s == '\0') return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// A process's folder in /proc belongs to the user it runs as.
bool runs_as_us(const std::string& proc) {
    struct stat st {};
    return ::stat(proc.c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

// The executable's file name of /proc/N, empty when it cannot be read.
std::string exe_name_of(const std::string& proc) {
    char buf[4096];
    // The " (deleted)" suffix, which marks a removed or replaced executable, is stripped so the
    // name still matches. A link that cannot be read, such as another user's, gives an empty name.
    const ssize_t n = ::readlink((proc + "/exe").c_str(), buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string_view target(buf, static_cast<std::size_t>(n));
    constexpr std::string_view deleted = " (deleted)";
    if (target.ends_with(deleted)) target.remove_suffix(deleted.size());
    return std::string(base_name(target));
}

bool exe_matches(const std::string& proc, std::string_view name) {
    const std::string exe = exe_name_of(proc);
    return !exe.empty() && iequal_ascii(exe, name);
}

// The parent's id from /proc/N/stat ("pid (comm) state ppid ..."; the
// command name may hold blanks and parentheses, so the fields start after
// the last ')'); -1 when it cannot be read.
int parent_of(const std::string& proc) {
    const int fd = ::open((proc + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return -1;
    const std::string_view stat(buf, static_cast<std::size_t>(n));
    const auto paren = stat.rfind(')');
    // For "1234 (my (game)) S 1 ...", rfind finds the last ')' and paren + 4 skips ") S " to reach
    // the ppid; a read too short for that gives -1, as does from_chars finding no digits.
    if (paren == std::string_view::npos || paren + 4 >= stat.size()) return -1;
    const std::string_view rest = stat.substr(paren + 4); // past ") S "
    int ppid = -1;
    std::from_chars(rest.data(), rest.data() + rest.size(), ppid);
    return ppid;
}

bool is_our_child_named(const std::string& proc, std::span<const std::string_view> names) {
    // Only direct children of this process qualify, and the executable name must match exactly,
    // case included.
    if (parent_of(proc) != ::getpid()) return false;
    const std::string exe = exe_name_of(proc);
    return !exe.empty() && std::find(names.begin(), names.end(), exe) != names.end();
}

// Debian 12's glibc declares these without C linkage for C++ (its
// <sys/pidfd.h> lacks the extern "C" block), so they are called directly.
int open_pidfd(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void send_signal(int pidfd, int sig) { (void)::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0); }

// Whether the process behind the pidfd has ended.
bool has_ended(int fd) {
    // A zero timeout makes this a check, not a wait: a pidfd turns readable when its process ends.
    // A poll error also counts as ended, because r is then -1.
    pollfd p{fd, POLLIN, 0};
    int r;
    while ((r = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {}
    return r != 0;
}

// Used when the executable link cannot be read: compares the base name of the first command-line
// argument, ignoring ASCII case. At most 4096 bytes are read, and argv[0] ends at the first NUL.
bool argv0_matches(const std::string& proc, std::string_view name) {
    const int fd = ::open((proc + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0) return false;
    std::string_view args(buf, static_cast<std::size_t>(n));
    const auto nul = args.find('\0');
    if (nul != std::string_view::npos) args = args.substr(0, nul);
    return iequal_ascii(base_name(args), name);
}

} // namespace

// Stops at the first process owned by the effective user whose executable name or argv[0] name
// matches, ignoring ASCII case; an empty name never matches.
bool process_running(std::string_view exe_name) {
    if (exe_name.empty()) return false;
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return false;
    bool found = false;
    while (!found) {
        const dirent* e = ::readdir(d);
        if (e == nullptr) break;
        if (!all_digits(e->d_name)) continue;
        const std::string proc = std::string("/proc/") + e->d_name;
        found = runs_as_us(proc) && (exe_matches(proc, exe_name) || argv0_matches(proc, exe_name));
    }
    ::closedir(d);
    return found;
}

// Counts this process's descriptors that are sockets with SO_PASSCRED turned on; getsockopt fails
// on anything that is not a socket, so those descriptors are not counted.
std::size_t sockets_receiving_credentials() {
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) return 0;
    std::size_t found = 0;
    while (const dirent* e = ::readdir(d)) {
        if (!all_digits(e->d_name)) continue;
        int fd = -1;
        std::from_chars(e->d_name, e->d_name + std::char_traits<char>::length(e->d_name), fd);
        // Anything else (the listing's own descriptor, a file, one closed
        // and reused meanwhile by another thread) is no such socket.
        int on = 0;
        socklen_t size = sizeof on;
        if (fd != ::dirfd(d) && ::getsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, &size) == 0 && on != 0) ++found;
    }
    ::closedir(d);
    return found;
}

// The moved-from list is cleared so that its destructor closes none of the descriptors now owned
// here.
ChildProcesses::ChildProcesses(ChildProcesses&& o) noexcept : children_(std::move(o.children_)) { o.children_.clear(); }

ChildProcesses& ChildProcesses::operator=(ChildProcesses&& o) noexcept {
    if (this != &o) {
        // Descriptors held before the move are closed, not leaked.
        close_all();
        children_ = std::move(o.children_);
        o.children_.clear();
    }
    return *this;
}

ChildProcesses::~ChildProcesses() { close_all(); }

void ChildProcesses::close_all() {
    for (const auto& c : children_)
        ::close(c.fd);
    children_.clear();
}

// Scans /proc for direct children whose executable name is in exe_names and keeps a pidfd for
// each; if /proc cannot be opened, the set is empty.
ChildProcesses ChildProcesses::named(std::span<const std::string_view> exe_names) {
    ChildProcesses found;
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return found;
    while (const dirent* e = ::readdir(d)) {
        if (!all_digits(e->d_name)) continue;
        const std::string proc = std::string("/proc/") + e->d_name;
        if (!is_our_child_named(proc, exe_names)) continue;
        const int pid = std::stoi(e->d_name);
        const int fd = open_pidfd(pid);
        if (fd < 0) continue; // ended and reaped meanwhile
        // Asked again once the descriptor holds the process: the id may have
        // been reaped and reused between the scan and the open.
        if (!is_our_child_named(proc, exe_names)) {
            ::close(fd);
            continue;
        }
        found.children_.push_back({pid, fd});
    }
    ::closedir(d);
    return found;
}

// Ids of the children whose pidfd is not yet readable, in scan order.
std::vector<int> ChildProcesses::running() const {
    std::vector<int> out;
    for (const auto& c : children_)
        if (!has_ended(c.fd)) out.push_back(c.pid);
    return out;
}

// Blocks until one child ends or the limit passes, then reports whether all have ended, so a
// single call can return false while others still run. The limit is clamped to 0 to 60 s, so a
// longer limit waits at most 60 s per call.
bool ChildProcesses::wait(std::chrono::milliseconds limit) const {
    std::vector<pollfd> fds;
    for (const auto& c : children_)
        if (!has_ended(c.fd)) fds.push_back({c.fd, POLLIN, 0});
    if (fds.empty()) return true;
    const int ms = static_cast<int>(std::clamp<long long>(limit.count(), 0, 60'000));
    // An interrupted poll starts again with the full timeout.
    while (::poll(fds.data(), fds.size(), ms) < 0 && errno == EINTR) {}
    return running().empty();
}

// Returns the ids that were running at the start, whether or not they ended. Children still
// running after SIGTERM and one grace period get SIGKILL and a second grace wait, so a grace of 2
// s spends at most about 4 s.
std::vector<int> ChildProcesses::end_running(std::chrono::milliseconds grace) {
    const auto signal_running = [this](int sig) {
        for (const auto& c : children_)
            if (!has_ended(c.fd)) send_signal(c.fd, sig);
    };
    const auto wait_for = [this](std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            // wait returns as soon as one child ends, so it is called again with the time left,
            // until all have ended or the deadline passes; a zero limit still polls once.
            if (wait(std::max(left, std::chrono::milliseconds(0))) || left.count() <= 0) return;
        }
    };
    auto ended = running();
    if (ended.empty()) return ended;
    signal_running(SIGTERM);
    wait_for(grace);
    // If SIGTERM ended every child, no SIGKILL is sent.
    if (running().empty()) return ended;
    signal_running(SIGKILL);
    wait_for(grace);
    return ended;
}

} // namespace bm::platform

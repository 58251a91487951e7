/*
 * Starts child processes on Linux and tracks them until they end. spawn_process runs a native
 * program through spawn_child with posix_spawn, or, for a Windows PE file, hands it to a Wine
 * launch agent that owns the game process; either way a Process wraps the id and the optional
 * agent. Process caches the exit code once known, so try_wait, wait and kill answer from it
 * afterwards, and on destruction release either drops the agent or hands an unwaited child to a
 * reaper thread. spawn_with_output_pipe adds a pipe for the child's stdout, read through
 * OutputPipe.
 */
#include "platform/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/env.hpp"
#include "platform/linux/spawn.hpp"
#include "platform/linux/wine_agent.hpp"
#include "platform/paths.hpp"
#include "platform/threads.hpp"
#include "platform/windows_dirs.hpp"

extern char** environ;

namespace bm::platform {

namespace {

// Builds an argv or envp array of pointers into the strings; it stays valid only while items lives
// unchanged, and the trailing nullptr ends the array as exec expects.
std::vector<char*> c_vector(std::vector<std::string>& items) {
    std::vector<char*> out;
    out.reserve(items.size() + 1);
    for (auto& s : items)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

} // namespace

// Copies the current environment, dropping each entry whose name the overlay sets, then appends
// every overlay entry as name=value. An entry without '=' has eq at npos, so its whole text is
// taken as the name. With PATH=/a inherited and {"PATH":"/b"} as overlay, only PATH=/b remains,
// placed after the inherited entries.
std::vector<std::string> detail::merged_environment(const std::map<std::string, std::string>& overlay) {
    std::vector<std::string> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        const auto eq = entry.find('=');
        const std::string name(entry.substr(0, eq));
        if (overlay.contains(name)) continue;
        out.emplace_back(entry);
    }
    for (const auto& [k, v] : overlay)
        out.push_back(std::string(k).append("=").append(v));
    return out;
}

// Turns a waitpid status into an exit code in the Windows style: a normal exit passes its status
// through, and the fatal signals below become the exception codes their comments name. Any other
// signal gives 128 plus its number, as shells report it: SIGUSR1 (10) gives 138.
std::uint32_t exit_code_from_wait_status(int status) {
    if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        switch (WTERMSIG(status)) {
        case SIGSEGV:
        case SIGBUS: return 0xC0000005;  // access violation
        case SIGILL: return 0xC000001D;  // illegal instruction
        case SIGABRT: return 0xC0000409; // what an abort/fail-fast reports on Windows
        case SIGFPE: return 0xC0000094;  // integer divide by zero
        case SIGKILL:
        case SIGTERM: return 1; // a forced end, as TerminateProcess(…, 1) reports it
        default: return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
        }
    }
    // A status that is neither an exit nor a fatal signal, such as a stopped child, gives all bits
    // set.
    return 0xFFFFFFFFu;
}

// A process run through a Wine agent: the id is the game's as the agent reports it, and the agent
// is what gets waited on and killed.
Process::Process(std::shared_ptr<detail::WineAgent> agent, int pid) : pid_(pid), agent_(std::move(agent)) {}

// The moved-from object gets pid -1 and an empty agent, so its own release does nothing.
Process::Process(Process&& o) noexcept : pid_(o.pid_), code_(o.code_), agent_(std::move(o.agent_)) { o.pid_ = -1; }

Process& Process::operator=(Process&& o) noexcept {
    if (this != &o) {
        // The process this object held is released first, so it goes to a reaper or its agent is
        // dropped rather than being lost.
        release();
        pid_ = o.pid_;
        code_ = o.code_;
        agent_ = std::move(o.agent_);
        o.pid_ = -1;
    }
    return *this;
}

Process::~Process() { release(); }

// Runs from the destructor and from move assignment, and leaves pid_ at -1, so later try_wait,
// wait and kill report "no process" unless code_ already holds an exit code.
void Process::release() {
    if (agent_) {
        // The agent reaps its own Wine process; the game keeps running.
        agent_.reset();
    } else if (pid_ > 0 && !code_) {
        // Nobody asks for this child any more; reap it when it ends so it
        // never lingers as a zombie.
        // Without a thread it stays a zombie until we end.
        (void)start_counted_thread("child reaper", [pid = pid_] {
            // The child may outlive us (an installer waits for our end), and
            // waiting for it holds nothing our end could break.
            const ParkedScope parked;
            // Retries only when a signal interrupts the wait; any other error ends the thread.
            int st = 0;
            while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
        });
    }
    pid_ = -1;
}

// Returns the cached code when there is one; otherwise it polls without blocking and gives an
// empty optional while the child runs. Only a real exit code is cached, so a running child is
// asked again on the next call.
Result<std::optional<std::uint32_t>> Process::try_wait() {
    if (code_) return code_;
    if (pid_ <= 0) return fail(CoreError::io("no process"));
    if (agent_) {
        auto r = agent_->try_wait();
        if (r && *r) code_ = *r;
        return r;
    }
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return fail(CoreError::io_errno(errno));
    // With WNOHANG, waitpid returns 0 while the child has not yet changed state.
    if (r == 0) return std::optional<std::uint32_t>{};
    code_ = exit_code_from_wait_status(st);
    return code_;
}

// Blocks until the child ends, retrying waits cut short by signals. Caching the code lets a second
// call return at once instead of running waitpid on an id that has already been reaped, which
// would fail.
Result<std::uint32_t> Process::wait() {
    if (code_) return *code_;
    if (pid_ <= 0) return fail(CoreError::io("no process"));
    if (agent_) {
        auto r = agent_->wait();
        if (r) code_ = *r;
        return r;
    }
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &st, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return fail(CoreError::io_errno(errno));
    code_ = exit_code_from_wait_status(st);
    return *code_;
}

Status Process::kill() {
    // A process whose exit is already known counts as killed.
    if (code_) return {};
    if (pid_ <= 0) return fail(CoreError::io("no process"));
    if (agent_) return agent_->kill();
    // The child leads its own process group, so helpers it started (a crash
    // reporter, say) end with it.
    if (::kill(-pid_, SIGKILL) != 0 && ::kill(pid_, SIGKILL) != 0 && errno != ESRCH)
        return fail(CoreError::io_errno(errno));
    return {};
}

// Only the two-byte MZ header is checked, so any file starting with those bytes counts as a
// Windows program; a missing or unreadable file does not.
bool is_pe_file(const std::filesystem::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char magic[2] = {};
    const ssize_t n = ::read(fd, magic, 2);
    ::close(fd);
    return n == 2 && magic[0] == 'M' && magic[1] == 'Z';
}

std::optional<std::filesystem::path> find_wine() { return find_on_path("wine"); }

// Searches PATH left to right for a regular, executable file, and the first hit wins. Empty
// segments, as in "/bin::/usr/bin" or a trailing ':', are skipped rather than read as the current
// folder. An unset PATH finds nothing.
std::optional<std::filesystem::path> find_on_path(std::string_view name) {
    const auto path = env("PATH");
    if (!path) return std::nullopt;
    std::string_view rest(*path);
    while (true) {
        const auto colon = rest.find(':');
        const auto dir = rest.substr(0, colon);
        if (!dir.empty()) {
            const auto candidate = std::filesystem::path(dir) / name;
            struct stat st {};
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        // The last segment has no colon after it, and it is checked before the loop stops.
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

// The agent is looked for next to the running executable; if that path cannot be read, the bare
// file name is returned, which resolves against the current folder.
std::filesystem::path wine_agent_path() {
    auto self = executable_path();
    return (self ? self->parent_path() : std::filesystem::path()) / "brightmere-wine-agent.exe";
}

// The string vectors are taken by value, so the pointer arrays built from them stay valid until
// posix_spawn returns. A negative descriptor leaves the child with the parent's stream, and an
// empty cwd keeps the parent's folder. The result is the child's id or the error posix_spawn
// reported.
Result<int> detail::spawn_child(std::vector<std::string> argv_s, std::vector<std::string> env_s,
                                const std::filesystem::path& cwd, bool new_session, int stdin_fd, int stdout_fd,
                                int stderr_fd) {
    auto argv = c_vector(argv_s);
    auto envp = c_vector(env_s);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
    if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    if (stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);

    // A clean signal state, and a process group of its own so that a signal
    // meant for the launcher (Ctrl+C in its terminal) leaves the child alone.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGQUIT})
        sigaddset(&defaults, s);
    // An empty blocked set, plus default actions for the listed signals, keeps ignores or masks
    // inherited from the launcher out of the child; a child with SIGPIPE ignored, for instance,
    // would not end on a broken pipe.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (new_session) {
        // A new session is also a new process group; asking for both fails.
        flags |= POSIX_SPAWN_SETSID;
    } else {
        // Group 0 makes the child lead a new group named by its own id, which Process::kill relies
        // on when it signals -pid.
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);

    pid_t pid = -1;
    // argv[0] is used as the path itself; posix_spawn, unlike posix_spawnp, does no PATH search.
    const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns its error number instead of setting errno.
    if (rc != 0) return fail(CoreError::io_errno(rc));
    return static_cast<int>(pid);
}

// Refuses names and values that the C environment and argv cannot carry, since those end every
// string at a NUL. A PE program goes through the Wine agent, and anything else is spawned directly
// with the merged environment.
Result<Process> spawn_process(const SpawnSpec& spec) {
    for (const auto& [k, v] : spec.env_overlay) {
        if (!valid_env_name(k) || v.find('\0') != std::string::npos)
            return fail(CoreError::io("invalid environment variable"));
    }
    for (const auto& a : spec.args) {
        if (a.find('\0') != std::string::npos) return fail(CoreError::io("argument contains a NUL character"));
    }

    if (is_pe_file(spec.program)) {
        const auto wine = find_wine();
        if (!wine)
            return fail(CoreError::io(
                fmt::format("Wine is not installed; it is needed for the Windows program {}", spec.program.string())));
        const auto agent_exe = wine_agent_path();
        if (!is_pe_file(agent_exe))
            return fail(CoreError::io(fmt::format("the Wine launch agent is missing: {}", agent_exe.string())));
        // A copy whose WINEPREFIX will point at the prepared prefix: the caller's WINEPREFIX is
        // the starting folder if set, otherwise wine_prefix() supplies it.
        SpawnSpec in_prefix = spec;
        auto prefix = [&]() -> Result<std::filesystem::path> {
            if (auto it = spec.env_overlay.find("WINEPREFIX"); it != spec.env_overlay.end())
                return std::filesystem::path(it->second);
            return wine_prefix();
        }();
        if (!prefix) return fail(std::move(prefix.error()));
        WineBoots own_boots;
        // A WineBoots supplied by the caller is used when given; otherwise a local one serves this
        // call only.
        auto made = (spec.wine_boots != nullptr ? *spec.wine_boots : own_boots).prepare(*prefix);
        if (!made) return fail(std::move(made.error()));
        in_prefix.env_overlay.insert_or_assign("WINEPREFIX", made->string());
        // Wine's own diagnostics (and the Debian wrapper's hint to install
        // the 32-bit Wine, which the game does not need) are for someone who
        // asked for them with WINEDEBUG.
        if (!env("WINEDEBUG")) in_prefix.env_overlay.try_emplace("WINEDEBUG", "-all");
        auto agent = detail::start_wine_agent(in_prefix, *wine, agent_exe);
        if (!agent) return fail(std::move(agent.error()));
        const int pid = (*agent)->game_pid();
        // The Process keeps the agent alive, and waits and kills go through it.
        return Process(std::move(*agent), pid);
    }

    std::vector<std::string> argv{spec.program.string()};
    argv.insert(argv.end(), spec.args.begin(), spec.args.end());
    auto pid =
        detail::spawn_child(std::move(argv), detail::merged_environment(spec.env_overlay), spec.cwd, spec.new_session);
    if (!pid) return fail(std::move(pid.error()));
    return Process(*pid);
}

// Any descriptor held here is closed before the other's is taken, and the moved-from pipe gets -1
// so it closes nothing.
OutputPipe& OutputPipe::operator=(OutputPipe&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

OutputPipe::~OutputPipe() {
    if (fd_ >= 0) ::close(fd_);
}

// A pipe without a descriptor reads as 0 bytes, like end of file. Otherwise it returns 0 once
// every write end is closed, meaning the child and anything holding its stdout have ended; reads
// interrupted by signals are retried.
Result<std::size_t> OutputPipe::read(char* dest, std::size_t cap) {
    if (fd_ < 0) return std::size_t{0};
    for (;;) {
        const ssize_t n = ::read(fd_, dest, cap);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail(CoreError::io_errno(errno));
    }
}

// Runs a program given by absolute path with stdout on a pipe and stdin and stderr on /dev/null,
// returning the process and the pipe's read end. Unlike spawn_process, it does not check
// environment names or send PE files to Wine, and the child stays in the launcher's session in a
// process group of its own.
Result<PipedProcess> spawn_with_output_pipe(const SpawnSpec& spec) {
    // A relative path is refused as not found, because no PATH search happens here.
    if (!spec.program.is_absolute()) return fail(CoreError::io("program not found"));
    for (const auto& a : spec.args) {
        if (a.find('\0') != std::string::npos) return fail(CoreError::io("argument contains a NUL character"));
    }
    struct stat st {};
    if (::stat(spec.program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(CoreError::io("program not found"));
    int fds[2] = {-1, -1};
    // O_CLOEXEC keeps both ends out of other children; the dup2 in the child makes a copy at
    // descriptor 1 that does not have the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(CoreError::io_errno(errno));
    // The read end is owned from here on, so each early return closes it.
    OutputPipe read_end(fds[0]);
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) {
        const int e = errno;
        ::close(fds[1]);
        return fail(CoreError::io_errno(e));
    }
    std::vector<std::string> argv{spec.program.string()};
    argv.insert(argv.end(), spec.args.begin(), spec.args.end());
    auto pid = detail::spawn_child(std::move(argv), detail::merged_environment(spec.env_overlay), spec.cwd, false,
                                   null_fd, fds[1], null_fd);
    // Only the child keeps the write end: the pipe ends when it (and what it
    // started) has gone.
    ::close(fds[1]);
    ::close(null_fd);
    // By this point both parent copies are closed, whether or not the spawn worked.
    if (!pid) return fail(std::move(pid.error()));
    return PipedProcess{Process(*pid), std::move(read_end)};
}

// Looks only in fixed install locations, not on PATH; the first regular executable file found
// wins.
std::optional<std::filesystem::path> find_powershell() {
    for (const char* p :
         {"/usr/bin/pwsh", "/usr/local/bin/pwsh", "/opt/microsoft/powershell/7/pwsh", "/snap/bin/pwsh"}) {
        struct stat st {};
        if (::stat(p, &st) == 0 && S_ISREG(st.st_mode) && ::access(p, X_OK) == 0) return std::filesystem::path(p);
    }
    return std::nullopt;
}

// The Process is destroyed after wait has cached the code, so release has nothing left to reap.
Result<std::uint32_t> run_and_wait(const SpawnSpec& spec) {
    auto p = spawn_process(spec);
    if (!p) return fail(std::move(p.error()));
    return p->wait();
}

} // namespace bm::platform

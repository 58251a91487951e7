/*
 * Gives command tests two ways to run commands: in-process through call_command with a
 * RecordingDesktop that records events, opened targets and clipboard reads and hands out queued
 * folder picks, or in a spawned command_host process driven over pipes. For the process, the
 * constructor starts the child and a reader thread that turns each stdout line into JSON in
 * backlog_, all_ and all_raw_ under mu_. call and wait_for consume matching backlog lines, and
 * ready, exited and finish follow the process through an optional restart. follow_restart has to
 * run before the restart happens, so that the updater is reparented to the test process.
 */
#include "support/command_harness.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <stdexcept>

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "commands/dispatcher.hpp"
#include "support/http_server.hpp" // wait_until
#include "support/temp_dir.hpp"    // read_text

// The parent's environment is copied into the child's before the caller's overrides are applied.
extern char** environ;

namespace bm::test {

// ---- RecordingDesktop ----------------------------------------------------------

std::vector<RecordingDesktop::Event> RecordingDesktop::events() const {
    std::lock_guard lock(mu_);
    return events_;
}

std::vector<std::string> RecordingDesktop::opened() const {
    std::lock_guard lock(mu_);
    return opened_;
}

// Answers go out one per pick_folder call, oldest first, and notify_all wakes any caller already
// blocked.
void RecordingDesktop::queue_pick(std::optional<std::filesystem::path> answer) {
    std::lock_guard lock(mu_);
    picks_.push_back(std::move(answer));
    cv_.notify_all();
}

void RecordingDesktop::set_clipboard(std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    clipboard_ = std::move(text);
}

// Counts callers blocked inside pick_folder, so a test can wait until a pick is pending before it
// queues an answer.
int RecordingDesktop::waiting_pickers() const {
    std::lock_guard lock(mu_);
    return waiting_;
}

void RecordingDesktop::emit(std::string_view event, std::string payload_json) {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(event), std::move(payload_json)});
}

// Blocks with no timeout until an answer is queued; waiting_ is counted only while blocked.
Result<std::optional<std::filesystem::path>> RecordingDesktop::pick_folder(const std::string&) {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.wait(lock, [this] { return !picks_.empty(); });
    --waiting_;
    auto answer = std::move(picks_.front());
    picks_.pop_front();
    return answer;
}

Status RecordingDesktop::open(std::string_view url_or_path) {
    std::lock_guard lock(mu_);
    opened_.emplace_back(url_or_path);
    return {};
}

// The text is copied under the lock and done runs after the lock is released, so the callback can
// call back into this desktop without deadlocking on the non-recursive mu_.
void RecordingDesktop::clipboard_text(std::function<void(std::optional<std::string>)> done) {
    std::optional<std::string> text;
    {
        std::lock_guard lock(mu_);
        text = clipboard_;
    }
    done(std::move(text));
}

bool RecordingDesktop::on_main_thread() const { return std::this_thread::get_id() == main_; }

CommandAnswer call_command(shell::AppHandle& app, const std::string& name, nlohmann::json args,
                           std::chrono::milliseconds timeout) {
    // The promise is shared with the responder, so an answer that arrives after the timeout sets a
    // future nobody waits on instead of a destroyed one.
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    auto answer = promise->get_future();
    shell::Command command{name, std::move(args), shell::Responder::to(name, [promise](shell::Responder::Answer a) {
                               promise->set_value(std::move(a));
                           })};
    shell::dispatch_command(commands::invoke_handler, app, command);
    if (answer.wait_for(timeout) != std::future_status::ready) return std::unexpected(std::string("no answer"));
    return answer.get();
}

// ---- CommandHost ------------------------------------------------------------------

std::filesystem::path command_host_path() {
    return std::filesystem::path(BM_TEST_BINARY_DIR) / "tests" / "command_host";
}

CommandHost::CommandHost(const std::filesystem::path& launcher_json, const std::filesystem::path& data_dir,
                         std::map<std::string, std::string> env, const std::filesystem::path& stderr_file)
    : CommandHost(
          {command_host_path().string(), launcher_json.string(), data_dir.string()},
          // The host's registry copy of the previous fingerprint goes
          // beside its data folder unless the test says where: never
          // into the user's own.
          [&] {
              // try_emplace keeps an XDG_CONFIG_HOME the caller gave; otherwise a data_dir of
              // /tmp/x/data gives /tmp/x/config.
              env.try_emplace("XDG_CONFIG_HOME", (data_dir.parent_path() / "config").string());
              return std::move(env);
          }(),
          stderr_file) {}

CommandHost::CommandHost(std::vector<std::string> args, std::map<std::string, std::string> env,
                         const std::filesystem::path& stderr_file) {
    std::signal(SIGPIPE, SIG_IGN); // a host that died must fail the test, not end it
    int to_child[2], from_child[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 actions give the child fds
    // 0 and 1 without that flag, so only those survive exec.
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    // With no file given, the child inherits this process's stderr.
    if (!stderr_file.empty())
        posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    // Caller entries override inherited ones, environ entries without '=' are dropped, and the map
    // orders the result by name.
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
        const std::string kv = *e;
        const auto eq = kv.find('=');
        if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (auto& [k, v] : env)
        merged[k] = v;
    std::vector<std::string> env_text;
    for (auto& [k, v] : merged)
        env_text.push_back(k + "=" + v);
    // envp and argv point into env_text and args, which must stay alive until posix_spawn returns.
    std::vector<char*> envp;
    for (auto& s : env_text)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // The program path is used as given, not searched in PATH; empty args throw from at().
    const int rc = ::posix_spawn(&pid_, args.at(0).c_str(), &actions, nullptr, argv.data(), envp.data());
    // The parent closes the child's ends so that read_output sees end of output once every holder
    // of the child's stdout has closed it.
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (rc != 0) {
        ::close(to_child[1]);
        ::close(from_child[0]);
        throw std::runtime_error("cannot start " + args.at(0) + ": " + std::strerror(rc));
    }
    std::error_code ec;
    program_ = std::filesystem::canonical(args.at(0), ec);
    in_fd_ = to_child[1];
    out_fd_ = from_child[0];
    reader_ = std::thread([this] { read_output(); });
}

// The reader is joined only after every process that may hold the write end of the output pipe is
// killed, since read blocks until all of them close it.
CommandHost::~CommandHost() {
    if (in_fd_ >= 0) ::close(in_fd_);
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (updater_pid_ > 0) {
        // A restarted launcher the test did not see to its end.
        if (successor_pid_ > 0) ::kill(successor_pid_, SIGKILL);
        ::kill(updater_pid_, SIGKILL);
        ::waitpid(updater_pid_, nullptr, 0);
    } else if (following_ && pid_ <= 0) {
        // Restarted but never seen ready: it runs this test's own copy of
        // the program, and it and its updater hold the output open.
        std::error_code ec;
        // Entries that are not processes have no readable exe link and are skipped; any process
        // running this test's program binary is killed.
        for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
            std::error_code link_ec;
            if (std::filesystem::read_symlink(entry.path() / "exe", link_ec) == program_)
                ::kill(std::atoi(entry.path().filename().c_str()), SIGKILL);
        }
    }
    if (reader_.joinable()) reader_.join();
    if (out_fd_ >= 0) ::close(out_fd_);
}

// A final fragment with no newline is dropped at end of output. Lines that do not parse stay as
// JSON strings.
void CommandHost::read_output() {
    std::string pending;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(out_fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
            if (parsed.is_discarded()) parsed = line;
            std::lock_guard lock(mu_);
            all_raw_.push_back(line);
            all_.push_back(parsed);
            backlog_.push_back(std::move(parsed));
            cv_.notify_all();
        }
    }
    // output_ended_ lets wait_for return at once instead of waiting out its timeout.
    std::lock_guard lock(mu_);
    output_ended_ = true;
    cv_.notify_all();
}

namespace {

// The parent of `pid` from /proc, or -1.
int parent_of(int pid) {
    const std::string stat = read_text(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    int ppid = -1;
    return std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) == 1 ? ppid : -1;
}

} // namespace

// Returns false on timeout or end of output (a null line) or when ready is not true. With pid_
// already reaped, the line's pid names the restarted launcher and its parent is taken as the
// updater.
bool CommandHost::ready(std::chrono::milliseconds timeout) {
    const auto line = wait_for([](const nlohmann::json& l) { return l.is_object() && l.contains("ready"); }, timeout);
    if (!line.is_object() || line["ready"] != true) return false;
    if (pid_ <= 0 && line.contains("pid") && line["pid"].is_number_integer()) {
        successor_pid_ = line["pid"].get<int>();
        updater_pid_ = parent_of(successor_pid_);
    }
    return true;
}

// Partial writes are resumed; with SIGPIPE ignored, a closed child input becomes a write error and
// so this exception.
void CommandHost::send_line(const std::string& line) {
    const std::string text = line + "\n";
    std::size_t off = 0;
    while (off < text.size()) {
        const ssize_t n = ::write(in_fd_, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("command_host input closed");
        off += static_cast<std::size_t>(n);
    }
}

// Returns null when no line with this id arrives before the timeout or the output ends.
nlohmann::json CommandHost::call(const std::string& cmd, nlohmann::json args, std::chrono::milliseconds timeout) {
    const int id = next_id();
    send(nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}});
    return wait_for([id](const nlohmann::json& l) { return l.is_object() && l.contains("id") && l["id"] == id; },
                    timeout);
}

// A matched line is removed, so each line satisfies at most one wait; unmatched lines stay for
// later waits. Only lines added since the last scan are checked again.
nlohmann::json CommandHost::wait_for(const std::function<bool(const nlohmann::json&)>& match,
                                     std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::size_t looked = 0;
    for (;;) {
        for (std::size_t i = looked; i < backlog_.size(); ++i) {
            if (match(backlog_[i])) {
                nlohmann::json found = std::move(backlog_[i]);
                backlog_.erase(backlog_.begin() + static_cast<std::ptrdiff_t>(i));
                return found;
            }
        }
        looked = backlog_.size();
        if (output_ended_) return nullptr;
        // A timeout with new lines still goes round once more so those lines are scanned.
        if (cv_.wait_until(lock, end) == std::cv_status::timeout && backlog_.size() == looked) return nullptr;
    }
}

std::vector<nlohmann::json> CommandHost::lines() const {
    std::lock_guard lock(mu_);
    return all_;
}

std::vector<std::string> CommandHost::raw_lines() const {
    std::lock_guard lock(mu_);
    return all_raw_;
}

// As subreaper, this process becomes the parent of orphaned descendants such as the updater, so
// finish can waitpid on it.
void CommandHost::follow_restart() {
    following_ = true;
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

std::optional<int> CommandHost::exited(std::chrono::milliseconds timeout) {
    int status = 0;
    const bool ended = wait_until([&] { return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
    if (!ended) return std::nullopt;
    pid_ = -1;
    // A signal death maps to 128 plus the signal, e.g. SIGKILL gives 137; clearing pid_ stops the
    // destructor from killing a reaped pid.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// Closing stdin first tells the host its input has ended. Unlike exited, a death by signal gives
// nullopt here.
std::optional<int> CommandHost::finish(std::chrono::milliseconds timeout) {
    if (in_fd_ >= 0) {
        ::close(in_fd_);
        in_fd_ = -1;
    }
    if (pid_ <= 0) {
        // The updater waits for the launcher it restarted and ends with its
        // status.
        if (updater_pid_ <= 0) return std::nullopt;
        int status = 0;
        if (!wait_until([&] { return ::waitpid(updater_pid_, &status, WNOHANG) == updater_pid_; }, timeout))
            return std::nullopt;
        // Cleared so the destructor does not kill or wait on processes already reaped.
        updater_pid_ = successor_pid_ = -1;
        return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    }
    int status = 0;
    const bool ended = wait_until(
        [&] {
            const int r = ::waitpid(pid_, &status, WNOHANG);
            return r == pid_;
        },
        timeout);
    if (!ended) return std::nullopt;
    pid_ = -1;
    if (!WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
}

} // namespace bm::test

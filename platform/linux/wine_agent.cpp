/*
 * Runs a Windows program through the launch agent under wine and follows it over two pipes.
 * start_wine_agent spawns the agent and sends one request of NUL-terminated fields. A reader
 * thread turns each newline-ended report into AgentState, or sets a local event. The starter waits
 * on the condition variable for a game id, an error or the agent's end. WineAgent then reads that
 * shared state under its mutex, and kill writes to the same input, which AgentInput serialises and
 * closes once the agent is reaped.
 */
#include "platform/linux/wine_agent.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "platform/linux/named_event_registry.hpp"
#include "platform/linux/spawn.hpp"
#include "platform/threads.hpp"

namespace bm::platform::detail {

// What the agent has reported, filled in by the thread reading its output.
struct AgentState {
    std::mutex mu;
    std::condition_variable changed;
    // Set by a "started" report; when its number does not parse it stays empty and error is set
    // instead.
    std::optional<int> game_pid;
    std::optional<std::string> error;
    // Parsed from an "exit" report in hexadecimal; empty when the number is unreadable.
    std::optional<std::uint32_t> exit_code;
    bool ended = false; // the agent's output closed
};

// Our end of the agent's input; closing it ends the agent.
struct AgentInput {
    explicit AgentInput(int fd) : fd(fd) {}
    ~AgentInput() { close(); }
    AgentInput(const AgentInput&) = delete;
    AgentInput& operator=(const AgentInput&) = delete;

    // Once the agent has ended: the events hold this for the launcher's life,
    // but no descriptor with it.
    void close() {
        std::lock_guard lock(mu);
        // Guarded by mu, so a send running on another thread never writes to a descriptor number
        // that has been closed and reused.
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    // A write to an agent that has gone must not end the launcher by
    // SIGPIPE: the signal is blocked for this thread and taken back.
    bool send(std::string_view data) {
        std::lock_guard lock(mu);
        if (fd < 0) return false;
        sigset_t pipe_signal, old;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        // pthread_sigmask changes only this thread's mask; other threads get SIGPIPE as before.
        pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
        int err = 0;
        // A write may take only part of the data; the loop carries on from where it stopped and
        // retries on EINTR.
        while (!data.empty()) {
            const ssize_t n = ::write(fd, data.data(), data.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                err = errno;
                break;
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        if (err == EPIPE) {
            // With a zero timeout, sigtimedwait takes the SIGPIPE left pending by the failed write
            // without waiting, so the signal is not delivered once the old mask returns.
            const timespec now{};
            ::sigtimedwait(&pipe_signal, nullptr, &now);
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return err == 0;
    }

    int fd;
    std::mutex mu;
};

namespace {

// Always the first field of a request, ahead of the program path.
constexpr std::string_view kMagic = "brightmere-agent-1";

void add_field(std::string& out, std::string_view field) {
    out.append(field);
    out.push_back('\0');
}

template <typename T> std::optional<T> parse_number(std::string_view text, int base) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // Rejects empty text, trailing characters and values that overflow T: "42" gives 42, while
    // "42x" and "" give none.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

void apply_report(AgentState& state, std::string_view line, const std::vector<std::weak_ptr<NamedEvent>>& events) {
    // A line is a word and, after the first space, its argument: "exit ff" gives the word "exit"
    // and the rest "ff". A line without a space has an empty rest.
    const auto space = line.find(' ');
    const auto word = line.substr(0, space);
    const auto rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    if (word == "set") {
        // A decimal index into the request's event list; an index out of range, or an event
        // already released, is ignored. This path takes no state lock and wakes no waiter.
        const auto index = parse_number<std::size_t>(rest, 10);
        if (index && *index < events.size()) {
            if (auto ev = events[*index].lock()) ev->set();
        }
        return;
    }
    std::lock_guard lock(state.mu);
    if (word == "started") {
        state.game_pid = parse_number<int>(rest, 10);
        if (!state.game_pid) state.error = "the Wine launch agent answered without a process id";
    } else if (word == "exit") {
        // Hexadecimal, so "exit ff" gives 255 and "exit 103" gives 259.
        state.exit_code = parse_number<std::uint32_t>(rest, 16);
    } else if (word == "error") {
        state.error = std::string(rest);
    }
    // Waiters are woken after any line, even one with an unknown word; their predicates decide
    // whether to return.
    state.changed.notify_all();
}

// Reads the agent's reports until its output closes, then reaps it and
// closes its input. Holds the events and the input only weakly: the events
// hold the input, and an agent whose launcher has ended ends once that
// closes.
void read_reports(const std::shared_ptr<AgentState>& state, int fd, int agent_pid,
                  const std::vector<std::weak_ptr<NamedEvent>>& events, const std::weak_ptr<AgentInput>& input) {
    std::string pending;
    char buf[4096];
    while (true) {
        ssize_t n;
        {
            // The agent and its pipe last as long as the game, which may
            // outlive us: waiting for its next report holds nothing.
            const ParkedScope parked;
            // The read returns 0 once the agent and every other holder of the write end have
            // closed it.
            n = ::read(fd, buf, sizeof buf);
        }
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        // A report may arrive split across reads; pending keeps an incomplete line until its '\n'
        // comes.
        while ((nl = pending.find('\n')) != std::string::npos) {
            apply_report(*state, std::string_view(pending).substr(0, nl), events);
            pending.erase(0, nl + 1);
        }
    }
    ::close(fd);
    int st = 0;
    {
        const ParkedScope parked;
        // Reaps the agent so it leaves no zombie, retrying on EINTR.
        while (::waitpid(agent_pid, &st, 0) < 0 && errno == EINTR) {}
    }
    // Once the input is closed after the reap, later sends return false instead of writing into a
    // pipe nobody reads.
    if (auto in = input.lock()) in->close();
    std::lock_guard lock(state->mu);
    // ended is set only after the reap, so a waiter that sees it knows the agent process is gone.
    state->ended = true;
    state->changed.notify_all();
}

std::string request(const SpawnSpec& spec, const std::vector<std::shared_ptr<NamedEvent>>& events) {
    std::string out;
    add_field(out, kMagic);
    add_field(out, std::filesystem::absolute(spec.program).string());
    // An empty cwd is sent as an empty field, which leaves the folder to the agent.
    add_field(out, spec.cwd.empty() ? std::string() : std::filesystem::absolute(spec.cwd).string());
    // Each list is preceded by its count so the agent can split the fields: args {"-a","b"} send
    // "2", then "-a", then "b".
    add_field(out, std::to_string(spec.args.size()));
    for (const auto& a : spec.args)
        add_field(out, a);
    add_field(out, std::to_string(spec.env_overlay.size()));
    for (const auto& [k, v] : spec.env_overlay)
        add_field(out, std::string(k).append("=").append(v));
    add_field(out, std::to_string(events.size()));
    for (const auto& ev : events)
        add_field(out, ev->name());
    return out;
}

} // namespace

int WineAgent::game_pid() const {
    std::lock_guard lock(state_->mu);
    // Gives -1 until a "started" report has brought a process id.
    return state_->game_pid.value_or(-1);
}

Result<std::optional<std::uint32_t>> WineAgent::try_wait() {
    std::lock_guard lock(state_->mu);
    // An exit code wins over ended: an agent that reported the game's exit and then closed still
    // answers with the code.
    if (state_->exit_code) return state_->exit_code;
    if (state_->ended) return fail(CoreError::io("the Wine launch agent ended before the game"));
    return std::optional<std::uint32_t>{};
}

Result<std::uint32_t> WineAgent::wait() {
    std::unique_lock lock(state_->mu);
    // Woken by each report and by the reader's end; returns at the first exit code or end.
    state_->changed.wait(lock, [&] { return state_->exit_code || state_->ended; });
    if (state_->exit_code) return *state_->exit_code;
    return fail(CoreError::io("the Wine launch agent ended before the game"));
}

Status WineAgent::kill() {
    {
        std::lock_guard lock(state_->mu);
        if (state_->exit_code) return {};
        if (state_->ended) return fail(CoreError::io("the Wine launch agent ended before the game"));
    }
    // The word kill followed by a NUL, five bytes, framed like the fields of the start request.
    if (!input_->send(std::string("kill\0", 5))) return fail(CoreError::io("the Wine launch agent is gone"));
    return {};
}

Result<std::shared_ptr<WineAgent>> start_wine_agent(const SpawnSpec& spec, const std::filesystem::path& wine,
                                                    const std::filesystem::path& agent_exe) {
    // The game learns the events' names from its environment.
    std::vector<std::shared_ptr<NamedEvent>> events;
    for (const auto& [k, v] : spec.env_overlay) {
        // Only overlay values that name an event this process created become events; one event
        // named by two variables is sent once.
        auto ev = created_event(v);
        if (ev && std::find(events.begin(), events.end(), ev) == events.end()) events.push_back(std::move(ev));
    }

    int to_agent[2];
    int from_agent[2];
    // O_CLOEXEC keeps these descriptors out of any other child; spawn_child is handed the agent's
    // ends as arguments.
    if (::pipe2(to_agent, O_CLOEXEC) != 0) return fail(CoreError::io_errno(errno));
    if (::pipe2(from_agent, O_CLOEXEC) != 0) {
        const int err = errno;
        ::close(to_agent[0]);
        ::close(to_agent[1]);
        return fail(CoreError::io_errno(err));
    }
    // The game's working folder is the agent's to set; the agent needs none.
    auto pid = spawn_child({wine.string(), agent_exe.string()}, merged_environment(spec.env_overlay), {}, false,
                           to_agent[0], from_agent[1]);
    ::close(to_agent[0]);
    ::close(from_agent[1]);
    // By here our copies of the agent's pipe ends are closed, so the reader sees end of file once
    // the agent exits; on failure, both of our ends are closed as well.
    if (!pid) {
        ::close(to_agent[1]);
        ::close(from_agent[0]);
        return fail(std::move(pid.error()));
    }

    // From here the input's destructor closes to_agent[1], so the thread-failure path below closes
    // only from_agent[0].
    auto input = std::make_shared<AgentInput>(to_agent[1]);
    auto state = std::make_shared<AgentState>();
    std::vector<std::weak_ptr<NamedEvent>> weak_events(events.begin(), events.end());
    const auto reading = start_counted_thread(
        "Wine agent reader", [state, fd = from_agent[0], agent = *pid, weak_events, weak_input = std::weak_ptr(input)] {
            read_reports(state, fd, agent, weak_events, weak_input);
        });
    if (!reading) {
        ::close(from_agent[0]);
        ::kill(-*pid, SIGKILL);
        return fail(CoreError::io("cannot start a thread for the Wine launch agent"));
    }

    // A failed write means the agent is gone; its end is reported below.
    input->send(request(spec, events));

    // The result of the start request's send is ignored: a dead agent shows up as ended in the
    // wait below.
    std::unique_lock lock(state->mu);
    // Waits up to kAgentStartTimeout, 120 s, for the first of a game id, an error or the agent's
    // end.
    const bool answered = state->changed.wait_for(lock, kAgentStartTimeout,
                                                  [&] { return state->game_pid || state->error || state->ended; });
    if (!answered) {
        ::kill(-*pid, SIGKILL);
        return fail(CoreError::io(fmt::format("Wine did not start the game within {} s", kAgentStartTimeout.count())));
    }
    // An error report outranks a game id that arrived with it or before it.
    if (state->error) return fail(CoreError::io(fmt::format("Wine could not start the game: {}", *state->error)));
    if (!state->game_pid) return fail(CoreError::io("Wine ended before starting the game"));
    lock.unlock();

    // The events are tied to the input only after a successful start, and from then on they keep
    // the agent's input open.
    for (const auto& ev : events)
        tie_to_event(*ev, input);
    return std::make_shared<WineAgent>(std::move(state), std::move(input));
}

} // namespace bm::platform::detail

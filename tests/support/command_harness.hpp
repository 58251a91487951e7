#pragma once
// Running commands in tests without a window.
//
// In-process: a RecordingDesktop behind AppHandle::headless records events
// and what was opened, and answers the folder picker from a queue;
// `call_command` runs one command through the real dispatcher and waits for
// its answer.
//
// As a process: CommandHost starts the `command_host` program (the real
// start-up hook and dispatcher behind JSON lines) and talks to it.
//
//   bm::test::CommandHost host(launcher_json, data_dir);
//   ASSERT_TRUE(host.ready());
//   auto reply = host.call("app_info");          // {"id":1,"ok":true,"value":{...}}
//   auto ev = host.wait_for([](const json& l) { return l.contains("event"); });

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/shell.hpp"

namespace bm::test {

class RecordingDesktop : public shell::HeadlessDesktop {
  public:
    struct Event {
        std::string name;
        std::string payload_json;
    };

    std::vector<Event> events() const;
    std::vector<std::string> opened() const;
    // The picker's next answer; a pick with none queued waits for one.
    void queue_pick(std::optional<std::filesystem::path> answer);
    void set_clipboard(std::optional<std::string> text);
    // How many pickers are waiting for an answer right now.
    int waiting_pickers() const;

    void emit(std::string_view event, std::string payload_json) override;
    Result<std::optional<std::filesystem::path>> pick_folder(const std::string& title) override;
    Status open(std::string_view url_or_path) override;
    void clipboard_text(std::function<void(std::optional<std::string>)> done) override;
    void set_clipboard_text(std::string text) override { set_clipboard(std::move(text)); }
    // The test's own thread plays the main thread.
    void run_on_main(std::function<void()> fn) override { fn(); }
    bool on_main_thread() const override;
    Result<std::filesystem::path> data_dir() const override { return std::filesystem::path("/nonexistent"); }
    void exit(int code) override { exit_code_ = code; }
    void restart() override {}

  private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Event> events_;
    std::vector<std::string> opened_;
    std::deque<std::optional<std::filesystem::path>> picks_;
    std::optional<std::string> clipboard_;
    int waiting_ = 0;
    std::optional<int> exit_code_;
    std::thread::id main_ = std::this_thread::get_id();
};

// The JSON text of the success value, or the failure text.
using CommandAnswer = std::expected<std::string, std::string>;

// Sends one command through `handler` (default: the launcher's dispatcher)
// and waits up to `timeout` for its answer; a command that never answers
// fails the wait with "no answer".
CommandAnswer call_command(shell::AppHandle& app, const std::string& name,
                           nlohmann::json args = nlohmann::json::object(),
                           std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The host's XDG_CONFIG_HOME (where its user registry lives) is a `config`
// folder beside `data_dir` unless `env` names one.
class CommandHost {
  public:
    // `stderr_file`, when given, receives the host's standard error instead
    // of the test's own.
    CommandHost(const std::filesystem::path& launcher_json, const std::filesystem::path& data_dir,
                std::map<std::string, std::string> env = {}, const std::filesystem::path& stderr_file = {});
    // Another program speaking the same JSON lines (argv[0] its path), such
    // as the launcher with its page driver.
    CommandHost(std::vector<std::string> argv, std::map<std::string, std::string> env,
                const std::filesystem::path& stderr_file = {});
    ~CommandHost();
    CommandHost(const CommandHost&) = delete;
    CommandHost& operator=(const CommandHost&) = delete;

    // Waits for {"ready":true}.
    bool ready(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    void send_line(const std::string& line);
    void send(const nlohmann::json& line) { send_line(line.dump()); }
    // Runs one command with the next id and waits for its answer line.
    nlohmann::json call(const std::string& cmd, nlohmann::json args = nlohmann::json::object(),
                        std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // The first output line (seen or still to come) that `match` accepts,
    // removed from the backlog; null when none comes in time.
    nlohmann::json wait_for(const std::function<bool(const nlohmann::json&)>& match,
                            std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Every output line so far, in order (texts that are not JSON as strings).
    std::vector<nlohmann::json> lines() const;
    // The same as written, for checks of member order.
    std::vector<std::string> raw_lines() const;
    int next_id() { return ++last_id_; }
    // Closes stdin and waits for the process to end; its exit code, or none
    // on a timeout or a signal. After `exited`, waits for the restarted
    // launcher that took over its input and output instead: its exit status
    // as its updater hands it on (128 + signal for a crash).
    std::optional<int> finish(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Before the process starts a successor that inherits its input and
    // output (a launcher restarted by its updater): the updater, orphaned
    // when the process ends, becomes this test's child, so the restarted
    // launcher can be awaited and, on a failure, ended.
    void follow_restart();
    // Waits for the process to end with its input left open for that
    // successor; its exit status as the shell shows it (128 + signal for a
    // crash), or none on a timeout. The successor's {"ready":true,"pid":N}
    // is then awaited with `ready`.
    std::optional<int> exited(std::chrono::milliseconds timeout);

  private:
    void read_output();

    int pid_ = -1;
    int successor_pid_ = -1; // the restarted launcher, after `exited`
    int updater_pid_ = -1;   // its parent, adopted by this process
    bool following_ = false;
    std::filesystem::path program_;
    int in_fd_ = -1;
    int out_fd_ = -1;
    int last_id_ = 0;
    std::thread reader_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<nlohmann::json> all_;
    std::vector<std::string> all_raw_;
    std::deque<nlohmann::json> backlog_;
    bool output_ended_ = false;
};

// Where the build puts the command host.
std::filesystem::path command_host_path();

} // namespace bm::test

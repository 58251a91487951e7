// The backend without a window: `command_host LAUNCHER_JSON DATA_DIR` runs
// the real start-up hook and the real dispatcher, and talks JSON lines.
//
// In (stdin), one object per line:
//   {"id":N,"cmd":"name","args":{...}}   run a command ("args" may be left out)
//   {"pick":"/path"} or {"pick":null}    the folder picker's next answer
//   {"clipboard":"text"} or {"clipboard":null}   what the clipboard holds
// Out (stdout), one object per line:
//   {"ready":true}                       the state is registered
//   {"id":N,"ok":true,"value":...} / {"id":N,"ok":false,"error":"text"}
//                                        answers, in the order they finish
//   {"event":"name","payload":...}       events to every window
//   {"opened":"url or path"}             what the opener was given
//   {"exit":N} / {"restart":true}        the backend ended or restarted the app
// BM_COMMAND_HOST_UPDATER_KEY, when set, replaces the build's updater key (a
// test or a maintainer signing update packages with a key of its own).
// BM_COMMAND_HOST_GAME_EXE, when set, is the process name the running-game
// checks look for, so that tests running side by side never take another
// test's fake game for the player's.
// End of input ends the host once the running commands have answered; a
// folder picker still waiting then answers as cancelled.
//
// The thread that reads the commands plays the main thread: inline commands
// and clipboard callbacks run there, one at a time.

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_context.hpp"
#include "base/json.hpp"
#include "base/version.hpp"
#include "commands/dispatcher.hpp"
#include "folders/targets.hpp"
#include "platform/named_event.hpp"
#include "server/api.hpp"
#include "services/config.hpp"
#include "services/process.hpp"
#include "shell/line_head.hpp"
#include "shell/shell.hpp"
#include "startup.hpp"

namespace {

namespace fs = std::filesystem;
using bm::json::Value;

// Whole lines to stdout, never interleaved.
class LineWriter {
  public:
    void line(const std::string& text) {
        std::lock_guard lock(mu_);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

  private:
    std::mutex mu_;
};

// The stand-in for the window's event loop.
class MainLoop {
  public:
    void post(std::function<void()> fn) {
        std::lock_guard lock(mu_);
        queue_.push_back(std::move(fn));
        cv_.notify_one();
    }
    void stop(int code) {
        std::lock_guard lock(mu_);
        if (stopped_) return;
        stopped_ = true;
        code_ = code;
        cv_.notify_one();
    }
    int run() {
        thread_ = std::this_thread::get_id();
        std::unique_lock lock(mu_);
        for (;;) {
            cv_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
            if (stopped_) return code_;
            auto fn = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            fn();
            fn = nullptr;
            lock.lock();
        }
    }
    bool on_loop_thread() const { return std::this_thread::get_id() == thread_; }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool stopped_ = false;
    int code_ = 0;
    std::thread::id thread_ = std::this_thread::get_id();
};

// The desktop, scripted from stdin.
class ScriptedDesktop : public bm::shell::HeadlessDesktop {
  public:
    ScriptedDesktop(MainLoop& loop, LineWriter& out, fs::path data_dir)
        : loop_(loop), out_(out), data_dir_(std::move(data_dir)) {}

    void queue_pick(std::optional<fs::path> answer) {
        std::lock_guard lock(mu_);
        picks_.push_back(std::move(answer));
        cv_.notify_all();
    }
    void set_clipboard(std::optional<std::string> text) {
        std::lock_guard lock(mu_);
        clipboard_ = std::move(text);
    }
    void end_of_input() {
        std::lock_guard lock(mu_);
        input_ended_ = true;
        cv_.notify_all();
    }

    void emit(std::string_view event, std::string payload_json) override {
        out_.line(
            fmt::format("{{\"event\":{},\"payload\":{}}}", bm::json::dump(Value(std::string(event))), payload_json));
    }
    bm::Result<std::optional<fs::path>> pick_folder(const std::string&) override {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !picks_.empty() || input_ended_; });
        if (picks_.empty()) return std::nullopt;
        auto answer = std::move(picks_.front());
        picks_.pop_front();
        return answer;
    }
    bm::Status open(std::string_view url_or_path) override {
        out_.line(fmt::format("{{\"opened\":{}}}", bm::json::dump(Value(std::string(url_or_path)))));
        return {};
    }
    void clipboard_text(std::function<void(std::optional<std::string>)> done) override {
        std::optional<std::string> text;
        {
            std::lock_guard lock(mu_);
            text = clipboard_;
        }
        loop_.post([done = std::move(done), text = std::move(text)] { done(text); });
    }
    void set_clipboard_text(std::string text) override { set_clipboard(std::move(text)); }
    void run_on_main(std::function<void()> fn) override {
        if (loop_.on_loop_thread()) return fn();
        loop_.post(std::move(fn));
    }
    bool on_main_thread() const override { return loop_.on_loop_thread(); }
    bm::Result<fs::path> data_dir() const override { return data_dir_; }
    void exit(int code) override {
        out_.line(fmt::format("{{\"exit\":{}}}", code));
        loop_.stop(code);
    }
    void restart() override {
        out_.line("{\"restart\":true}");
        loop_.stop(0);
    }

  private:
    MainLoop& loop_;
    LineWriter& out_;
    const fs::path data_dir_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::optional<fs::path>> picks_;
    std::optional<std::string> clipboard_;
    bool input_ended_ = false;
};

class Host {
  public:
    Host(MainLoop& loop, LineWriter& out, std::shared_ptr<ScriptedDesktop> desktop, bm::shell::AppHandle app)
        : loop_(loop), out_(out), desktop_(std::move(desktop)), app_(std::move(app)) {}

    // On the loop thread, one input line at a time.
    void handle_line(const std::string& line) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) return;
        auto msg = bm::json::parse(line);
        if (!msg) return refuse_unparsed(line, msg.error().display());
        if (!msg->is_object()) return refuse(Value(), "an input line must be a JSON object");
        if (msg->contains("pick")) {
            const Value& p = (*msg)["pick"];
            if (!p.is_null() && !p.is_string()) return refuse(Value(), "pick must be a path or null");
            desktop_->queue_pick(p.is_null() ? std::nullopt : std::optional<fs::path>(p.get<std::string>()));
            return;
        }
        if (msg->contains("clipboard")) {
            const Value& c = (*msg)["clipboard"];
            if (!c.is_null() && !c.is_string()) return refuse(Value(), "clipboard must be a text or null");
            desktop_->set_clipboard(c.is_null() ? std::nullopt : std::optional<std::string>(c.get<std::string>()));
            return;
        }
        const Value id = msg->contains("id") ? (*msg)["id"] : Value();
        if (!msg->contains("cmd") || !(*msg)["cmd"].is_string())
            return refuse(id,
                          "expected {\"id\":N,\"cmd\":\"name\",\"args\":{...}}, {\"pick\":...} or {\"clipboard\":...}");
        const std::string name = (*msg)["cmd"].get<std::string>();
        Value args = msg->contains("args") ? std::move((*msg)["args"]) : Value::object();
        run(id, name, std::move(args));
    }

    void end_of_input() {
        desktop_->end_of_input();
        std::lock_guard lock(mu_);
        input_ended_ = true;
        if (running_ == 0) loop_.stop(0);
    }

  private:
    void run(const Value& id, const std::string& name, Value args) {
        {
            std::lock_guard lock(mu_);
            ++running_;
        }
        auto respond = bm::shell::Responder::to(name, [this, id_text = bm::json::dump(id)](auto answer) {
            if (answer)
                out_.line(fmt::format("{{\"id\":{},\"ok\":true,\"value\":{}}}", id_text, *answer));
            else
                out_.line(fmt::format("{{\"id\":{},\"ok\":false,\"error\":{}}}", id_text,
                                      bm::json::dump(Value(answer.error()))));
            std::lock_guard lock(mu_);
            if (--running_ == 0 && input_ended_) loop_.stop(0);
        });
        bm::shell::Command command{name, std::move(args), respond};
        bm::shell::dispatch_command(bm::commands::invoke_handler, app_, command);
    }

    void refuse(const Value& id, std::string_view text) {
        out_.line(fmt::format("{{\"id\":{},\"ok\":false,\"error\":{}}}", bm::json::dump(id),
                              bm::json::dump(Value(std::string(text)))));
    }

    // A command line whose arguments the strict reader refused (too deep,
    // bad UTF-8...) still gets its answer under its id, worded like the
    // shell's refusal of arguments it cannot parse.
    void refuse_unparsed(const std::string& line, const std::string& why) {
        const auto head = bm::shell::read_line_head(line);
        if (head.cmd) return refuse(head.id, fmt::format("invalid args for command `{}`: {}", *head.cmd, why));
        refuse(head.id, fmt::format("invalid input line: {}", why));
    }

    MainLoop& loop_;
    LineWriter& out_;
    std::shared_ptr<ScriptedDesktop> desktop_;
    bm::shell::AppHandle app_;
    std::mutex mu_;
    int running_ = 0;
    bool input_ended_ = false;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: command_host LAUNCHER_JSON DATA_DIR\n");
        return 2;
    }
    bm::install_process_context(std::make_shared<bm::ProcessContext>());
    bm::set_launcher_version(std::string(bm::kLauncherVersion));
    auto config = bm::load_launcher_config(argv[1]);
    if (!config) {
        std::fprintf(stderr, "launcher.json: %s\n", config.error().display().c_str());
        return 2;
    }

    LineWriter out;
    MainLoop loop;
    auto desktop = std::make_shared<ScriptedDesktop>(loop, out, fs::path(argv[2]));
    bm::shell::AppHandle app = bm::shell::AppHandle::headless(desktop);

    bm::app::StartupOptions options;
    options.data_dir = [&app] { return app.data_dir(); };
    // A maintainer or a test may sign with a key of its own; the launcher
    // itself only ever has the build's key.
    const char* test_key = std::getenv("BM_COMMAND_HOST_UPDATER_KEY");
    options.updater_key = test_key && *test_key ? std::optional<std::string>(test_key) : bm::app::updater_pubkey();
    if (const char* game_exe = std::getenv("BM_COMMAND_HOST_GAME_EXE"); game_exe && *game_exe)
        options.game_exe = game_exe;
    options.register_state = [&app](std::shared_ptr<bm::app::AppState> state) { app.manage(std::move(state)); };
    if (auto state = bm::app::setup(*config, options); !state) {
        std::fprintf(stderr, "Failed to setup app: %s\n", state.error().display().c_str());
        out.line("{\"exit\":101}");
        std::fflush(stderr);
        std::_Exit(101);
    }
    out.line("{\"ready\":true}");

    Host host(loop, out, desktop, app);
    std::thread([&loop, &host] {
        std::string line;
        while (std::getline(std::cin, line))
            loop.post([&host, line] { host.handle_line(line); });
        loop.post([&host] { host.end_of_input(); });
    }).detach();

    const int code = loop.run();
    // Workers and background threads may still run; end without tearing
    // down what they use, as the windowed launcher's process does.
    bm::platform::unlink_created_named_events();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

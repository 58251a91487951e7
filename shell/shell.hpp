#pragma once
// The webview application shell: one GTK window hosting the page in
// WebKitGTK, named commands from the page, named events to it, and the
// desktop services the commands need (single-instance guard, folder picker,
// opener, clipboard, exit and restart).
//
// Threading: GTK and WebKit are touched only on the main thread. Every
// AppHandle / Responder / WindowHandle operation may be called from any
// thread; the blocking ones (pick_folder, evaluate) must not be called on the
// main thread and say so with an error.

#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "shell/config.hpp"

namespace bm::shell {

struct Core; // the shell's main-thread state

// The answer channel of one page command. Copies share one channel; the
// first answer wins and later ones are ignored. When the last copy goes away
// unanswered, the call is rejected so the page's promise never hangs.
class Responder {
  public:
    struct State;
    // The JSON text of the success value, or the failure text.
    using Answer = std::expected<std::string, std::string>;
    explicit Responder(std::shared_ptr<State> s) : state_(std::move(s)) {}
    // A channel whose answer goes to `deliver` (once) instead of a page; for
    // hosts without a window. `name` is the command's, for the unanswered text.
    static Responder to(std::string name, std::function<void(Answer)> deliver);
    void resolve(const nlohmann::json& value) const;
    // A success value already written as JSON text, so records keep their
    // member order.
    void resolve_json_text(std::string json_text) const;
    void reject(std::string text) const;
    bool answered() const;

  private:
    std::shared_ptr<State> state_;
};

// One command message from the page.
struct Command {
    std::string name;
    nlohmann::json args; // as the page sent it (an object for the launcher's commands)
    Responder respond;
};

class AppHandle;

// Called on the main thread with every command. Returns whether it handled
// the command (then it answers through `respond`, now or later from any
// thread); a command left unhandled is rejected with "Command {} not found".
using CommandHandler = std::function<bool(AppHandle&, Command&)>;
// Hands one command to `handler`; a command it leaves unhandled and
// unanswered is rejected with "Command {} not found".
void dispatch_command(const CommandHandler& handler, AppHandle& app, Command& command);
// Runs once when the event loop starts, on a thread of its own so the window
// stays live while it works; no command reaches the handler before it has
// returned (commands sent meanwhile wait). It hands the page its data folder
// (AppHandle::open_page) as soon as it has resolved it; a hook that does not
// has it resolved once it returns. An error stops the program with
// "Failed to setup app: {}".
using SetupHook = std::function<Status(AppHandle&)>;
// Runs in the running instance when the program is launched again.
using SecondInstanceHook = std::function<void(AppHandle&, std::vector<std::string> args, std::string cwd)>;

class WindowHandle {
  public:
    WindowHandle(std::shared_ptr<Core> core, std::string label) : core_(std::move(core)), label_(std::move(label)) {}
    const std::string& label() const { return label_; }
    Status minimize() const;
    Status unminimize() const;
    Status show() const;
    Status hide() const;
    Status set_focus() const;
    Status close() const;

  private:
    Status on_window(const char* what, std::function<void(void* gtk_window)> fn) const;
    std::shared_ptr<Core> core_;
    std::string label_;
};

// The desktop behind a handle that has no window: a headless host (the
// command host, tests) supplies it, so commands run unchanged without GTK.
// The handle keeps the checks that do not depend on the desktop (which URLs
// may be opened, which paths are folders).
class HeadlessDesktop {
  public:
    virtual ~HeadlessDesktop() = default;
    virtual void emit(std::string_view event, std::string payload_json) = 0;
    virtual Result<std::optional<std::filesystem::path>> pick_folder(const std::string& title) = 0;
    virtual Status open(std::string_view url_or_path) = 0;
    virtual void clipboard_text(std::function<void(std::optional<std::string>)> done) = 0;
    virtual void set_clipboard_text(std::string text) = 0;
    virtual void run_on_main(std::function<void()> fn) = 0;
    virtual bool on_main_thread() const = 0;
    virtual Result<std::filesystem::path> data_dir() const = 0;
    virtual void exit(int code) = 0;
    virtual void restart() = 0;
};

// How the failure text of AppHandle::open_url and open_path begins when no
// program of the desktop can open the link or folder.
inline constexpr std::string_view kNoOpener = "NO_OPENER";

class AppHandle {
  public:
    explicit AppHandle(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    // A handle without a window over `desktop`; states are managed as usual.
    static AppHandle headless(std::shared_ptr<HeadlessDesktop> desktop);

    // Sends the event to every window; the payload reaches the page's
    // listeners as {payload}. Failures (no page yet) are dropped.
    void emit(std::string_view event, const nlohmann::json& payload) const;
    // The same with a payload already written as JSON text (records keep
    // their member order).
    void emit_json_text(std::string_view event, std::string payload_json) const;

    std::optional<WindowHandle> window(std::string_view label) const;

    // The per-user data folder ($XDG_DATA_HOME/cn.brightmere.launcher).
    Result<std::filesystem::path> data_dir() const;
    // Hands the window the data folder the start-up hook resolved: the page
    // keeps its storage there, so it is made and loaded only now. Later
    // calls change nothing; a handle without a window ignores it.
    void open_page(std::filesystem::path data_dir) const;

    // Shows the native folder picker over the main window and waits for the
    // player's choice: the folder, or none when cancelled. Worker threads only.
    Result<std::optional<std::filesystem::path>> pick_folder(std::string title) const;

    // Hands an http(s) URL / a folder to the desktop's default handler.
    Status open_url(std::string_view url) const;
    Status open_path(const std::filesystem::path& folder) const;

    // Reads the clipboard text without blocking the loop; `done` runs on the
    // main thread with the text, or none when the clipboard holds no text.
    void clipboard_text(std::function<void(std::optional<std::string>)> done) const;
    // Puts text on the clipboard (main thread work, callable from anywhere).
    void set_clipboard_text(std::string text) const;

    // Runs `fn` on the main thread (at once when already there).
    void run_on_main(std::function<void()> fn) const;

    // Runs `body` as an async JavaScript function in the page and returns its
    // result as JSON. Worker threads only.
    Result<nlohmann::json> evaluate(std::string body, std::chrono::milliseconds timeout) const;

    // Ends the event loop; App::run returns `code`.
    void exit(int code) const;
    // Starts the program again and exits; the new process waits for the
    // single-instance guard until this one has ended.
    void restart() const;

    // Application state registered by the start-up hook and read by commands.
    template <class T> void manage(std::shared_ptr<T> value) const {
        put_state(std::type_index(typeid(T)), std::move(value));
    }
    template <class T> std::shared_ptr<T> state() const {
        return std::static_pointer_cast<T>(get_state(std::type_index(typeid(T))));
    }

    bool on_main_thread() const;

  private:
    void put_state(std::type_index t, std::shared_ptr<void> v) const;
    std::shared_ptr<void> get_state(std::type_index t) const;
    std::shared_ptr<Core> core_;
};

class App;

// WebKit's helpers: the page's process, its network process (which keeps
// the page's storage) and, when drawing asks for one, its GPU process.
inline constexpr std::array<std::string_view, 3> kPageProcesses{"WebKitWebProcess", "WebKitNetworkProcess",
                                                                "WebKitGPUProcess"};

// Once the window has closed, App::run waits this long for its page's
// processes, which end on their own once WebKit has closed their
// connections, normally within a second. One still running then is hung, or
// so starved that WebKit's own watchdog would abort it ten seconds after its
// connection closed (a crash, to a desktop's crash reporter): it is ended
// before that, given kPageKillGrace to go when asked and again when killed.
inline constexpr std::chrono::seconds kPageEndLimit{5};
inline constexpr std::chrono::seconds kPageKillGrace{1};
// A page process WebKit has not heard from by then is still starting (it
// tells WebKit its id first thing, and a closed page's one then ends on its
// own): it is waited for, until kPageStartLimit after the close at most.
// Ended before WebKit has heard from it, it would make WebKit abort this
// process the next time the main context turns: a process that opens
// another window after this one, as the tests do, would end there.
inline constexpr std::chrono::seconds kPageStartLimit{30};
// The longest App::run takes after the window's close, unless a page process
// is still starting then.
inline constexpr std::chrono::seconds kLongestPageEnd = kPageEndLimit + 2 * kPageKillGrace;

// Assembles the shell in a fixed order; the guard first, so that a second
// launch hands over before anything else is built.
class Builder {
  public:
    Builder();
    ~Builder();
    Builder(Builder&&) noexcept;

    // Takes the single-instance guard. When another instance runs, hands this
    // launch to it; `handed_over()` is then true (that instance's window has
    // taken the launch) and the caller should end. An instance that does not
    // answer (one still starting, one whose loop is busy, or one closing,
    // which keeps the guard until it ends) is waited for at most `wait`.
    // `refused()` is true when a live instance holds the guard but took no
    // hand-over: the caller ends too, never running beside it.
    Builder& single_instance(SecondInstanceHook hook, std::chrono::milliseconds wait);
    bool handed_over() const { return handed_over_; }
    bool refused() const { return refused_; }
    Builder& setup(SetupHook hook);
    // Runs on the main thread with the logged line when the setup hook
    // failed, before the loop ends: the place to tell the player.
    Builder& on_setup_failed(std::function<void(const std::string& line)> tell);
    Builder& invoke_handler(CommandHandler handler);

    // Builds the window layer: GTK, the webview and its profile, the scheme,
    // the injected interface. The page loads when the loop starts.
    Result<App> build(const ShellConfig& config);

  private:
    std::shared_ptr<Core> core_;
    bool handed_over_ = false;
    bool refused_ = false;
};

class App {
  public:
    explicit App(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    AppHandle handle() const { return AppHandle(core_); }
    // Runs the event loop until the main window closes or exit() is called;
    // returns the exit code (0 for a closed window, 101 when setup failed)
    // once the window is gone and its page's processes have ended (one still
    // running kPageEndLimit after the window's close is ended). The
    // single-instance guard then answers no launch and is given up once no
    // counted thread (platform/threads.hpp) is busy, or with the process.
    int run();

  private:
    std::shared_ptr<Core> core_;
};

} // namespace bm::shell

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

#include <chrono>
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
    explicit Responder(std::shared_ptr<State> s) : state_(std::move(s)) {}
    void resolve(nlohmann::json value) const;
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
// Runs once when the event loop starts, on a thread of its own so the window
// stays live while it works; no command reaches the handler before it has
// returned (commands sent meanwhile wait). An error stops the program with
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

class AppHandle {
  public:
    explicit AppHandle(std::shared_ptr<Core> core) : core_(std::move(core)) {}

    // Sends the event to every window; the payload reaches the page's
    // listeners as {payload}. Failures (no page yet) are dropped.
    void emit(std::string_view event, const nlohmann::json& payload) const;

    std::optional<WindowHandle> window(std::string_view label) const;

    // The per-user data folder ($XDG_DATA_HOME/cn.brightmere.launcher).
    Result<std::filesystem::path> data_dir() const;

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
    // Releases the single-instance guard, starts the program again and exits.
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

// Assembles the shell in a fixed order; the guard first, so that a second
// launch hands over before anything else is built.
class Builder {
  public:
    Builder();
    ~Builder();
    Builder(Builder&&) noexcept;

    // Takes the single-instance guard. When another instance runs, hands this
    // launch to it; `handed_over()` is then true and the caller should end.
    // `refused()` is true when a live instance holds the guard but took no
    // hand-over: the caller ends too, never running beside it.
    Builder& single_instance(SecondInstanceHook hook);
    bool handed_over() const { return handed_over_; }
    bool refused() const { return refused_; }
    // The opener, the native dialogs and the self-updater are services of the
    // shell itself; registering them records the updater's settings.
    Builder& opener();
    Builder& dialogs();
    Builder& updater(nlohmann::json settings);
    Builder& setup(SetupHook hook);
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
    // returns the exit code (0 for a closed window, 101 when setup failed).
    int run();

  private:
    std::shared_ptr<Core> core_;
};

} // namespace bm::shell

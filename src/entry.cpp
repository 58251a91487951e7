#include "entry.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "app_context.hpp"
#include "base/version.hpp"
#include "commands/dispatcher.hpp"
#include "platform/env.hpp"
#include "platform/identity.hpp"
#include "platform/limits.hpp"
#include "platform/named_event.hpp"
#include "platform/paths.hpp"
#include "server/api.hpp"
#include "services/background.hpp"
#include "services/config.hpp"
#include "services/log.hpp"
#include "services/process.hpp"
#include "shell/error_dialog.hpp"
#include "shell/stack_thread.hpp"
#include "startup.hpp"

namespace bm::app {

std::filesystem::path launcher_config_path() {
    if (auto exe = platform::executable_path(); exe && exe->has_parent_path())
        return exe->parent_path() / "launcher.json";
    return "launcher.json";
}

namespace {

constexpr std::string_view kCannotStart = "Brightmere 启动器无法启动";
constexpr std::string_view kNoResources = "系统资源不足。请关闭一些程序后重试。";
constexpr std::string_view kNoDataFolder = "启动器无法准备它存放设置和记录的文件夹。请确认你的主目录存在并且可以写入、"
                                           "磁盘没有写满，然后重新打开启动器。";
constexpr std::string_view kOtherLauncher =
    "另一个 Brightmere 启动器仍在运行或正在关闭，但没有响应。请稍等片刻后重新"
    "打开启动器；如果仍然不行，请在系统监视器中结束 Brightmere 启动器后再打开。";

// Shown when a display exists, in words a player can act on; the exact
// reason is for the log and standard error. A message that could not be
// shown is at least logged as unseen.
void show_reason(std::string_view advice) {
    if (auto shown = shell::show_error_dialog(kCannotStart, advice); !shown)
        app_log("message window not shown: " + shown.error().display());
}

// Logged (standard error, and the log once it is open) and, when a display
// exists, shown: a launcher started from the desktop entry has no terminal.
void fail_visibly(const std::string& log_line, std::string_view advice) {
    app_log(log_line);
    show_reason(advice);
}

// What a player can do about a launcher.json that cannot be used.
std::string config_advice(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        return fmt::format("找不到启动器的配置文件 launcher.json，它应当位于：\n{}\n\n请重新安装启动器。",
                           path.parent_path().string());
    return fmt::format("启动器的配置文件 launcher.json 内容有误，无法使用：\n{}\n\n"
                       "请重新安装启动器；如果这个文件是你自己改过的，请改回原样。",
                       path.string());
}

} // namespace

void on_second_instance(shell::AppHandle& app, const std::vector<std::string>& /*args*/, const std::string& /*cwd*/) {
    auto main = app.window("main");
    if (!main) return;
    // Each request may fail on its own; none stops the next.
    (void)main->unminimize();
    (void)main->show();
    (void)main->set_focus();
}

int run_entry(const WindowBuiltHook& on_window_built) {
    // The run's log, context sections, request identity and memories, before
    // anything logs or reads them.
    install_process_context(std::make_shared<ProcessContext>());
    // Before any thread: without a session bus, nothing we load starts one.
    (void)platform::refuse_session_bus_autolaunch();
    platform::set_app_identity(platform::kAppIdentifier);
    // Downloads and copies keep a descriptor per file in flight besides
    // their connections; the usual soft limit of 1024 is too tight.
    (void)platform::raise_open_file_limit();
    // Before any API client exists and before the start line is logged.
    set_launcher_version(std::string(kLauncherVersion));
    const auto config_path = launcher_config_path();
    auto config = load_launcher_config(config_path);
    if (!config) {
        fail_visibly("launcher.json: " + config.error().display(), config_advice(config_path));
        return 2;
    }

    shell::Builder builder;
    builder.single_instance(on_second_instance, kInstanceWait);
    if (builder.handed_over()) return 0;
    if (builder.refused()) {
        // The reason is logged already; a start from the desktop entry must
        // not end with nothing shown.
        show_reason(kOtherLauncher);
        return 1;
    }

    // The context is built on a thread of its own with an 8 MiB stack.
    std::optional<Result<AppContext>> built;
    if (auto ok = shell::run_on_stack_thread(8u << 20, [&] { built = app_context(); }); !ok) {
        fail_visibly("unable to create thread with 8MiB stack", kNoResources);
        return 101;
    }
    if (!*built) {
        std::fprintf(stderr, "failed to build the application context: %s\n", (*built).error().display().c_str());
        show_reason("启动器的程序文件已损坏。请重新安装启动器。");
        return 101;
    }
    const AppContext& context = **built;

    // The start-up stops for a data folder that cannot be resolved, or else
    // for a thread that cannot be started (the window's start-up, the
    // endpoint refresh): the message window names the one that happened.
    auto no_data_folder = std::make_shared<std::atomic<bool>>(false);
    builder
        .setup([config = std::move(*config), no_data_folder](shell::AppHandle& handle) mutable -> Status {
            StartupOptions options;
            // Resolved once, here: the page keeps its storage in the same
            // folder, so the window gets it as soon as it is known.
            options.data_dir = [&handle, &no_data_folder]() -> Result<std::filesystem::path> {
                auto dir = handle.data_dir();
                if (dir)
                    handle.open_page(*dir);
                else
                    no_data_folder->store(true);
                return dir;
            };
            options.updater_key = updater_pubkey();
            options.register_state = [&handle](std::shared_ptr<AppState> state) { handle.manage(std::move(state)); };
            auto state = setup(config, options);
            if (!state) return fail(std::move(state.error()));
            return {};
        })
        .on_setup_failed(
            [no_data_folder](const std::string&) { show_reason(*no_data_folder ? kNoDataFolder : kNoResources); })
        .invoke_handler(commands::invoke_handler);

    auto app = builder.build(context.shell_config());
    if (!app) {
        fail_visibly(fmt::format("error while running the launcher: {}", app.error().display()),
                     "启动器窗口无法打开。请确认桌面正常运行后重新打开启动器；如果仍然不行，请重新安装启动器。");
        return 101;
    }
    if (on_window_built) on_window_built(app->handle());
    return app->run();
}

void end_process(int code) {
    // The window and its page's processes are gone. The single-instance
    // guard goes once no job runs any more, or with the process: a start
    // meanwhile waits for it, kInstanceWait at most, which covers this wait
    // and the page's end before it. The wait covers every counted thread,
    // the platform's and the shell's as well as the background work and the
    // command workers; parked ones (idle workers, reapers of children that
    // outlive us) are not waited for.
    (void)wait_background_idle(kBackgroundExitWait);
    // Parked threads, or one stuck past the wait, may still be running: end
    // without static destructors tearing down what they use, so what they
    // would have released goes now.
    platform::unlink_created_named_events();
    // Only the streams written to: flushing every stream takes stdin's lock
    // too, which a page driver of a test build holds while it waits for its
    // next line.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

} // namespace bm::app

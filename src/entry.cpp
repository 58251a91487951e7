#include "entry.hpp"

#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "app_context.hpp"
#include "commands/dispatcher.hpp"
#include "platform/env.hpp"
#include "platform/identity.hpp"
#include "platform/limits.hpp"
#include "platform/paths.hpp"
#include "server/api.hpp"
#include "services/config.hpp"
#include "services/log.hpp"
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

// Shown when a display exists; a reason that could not be shown is at least
// logged as unseen.
void show_reason(const std::string& details) {
    if (auto shown = shell::show_error_dialog(kCannotStart, details); !shown)
        app_log("message window not shown: " + shown.error().display());
}

// Logged (standard error, and the log once it is open) and, when a display
// exists, shown: a launcher started from the desktop entry has no terminal.
void fail_visibly(const std::string& log_line, std::string_view advice) {
    app_log(log_line);
    show_reason(fmt::format("{}\n\n{}", advice, log_line));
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
    // Before any thread: without a session bus, nothing we load starts one.
    (void)platform::refuse_session_bus_autolaunch();
    platform::set_app_identity(platform::kAppIdentifier);
    // Downloads and copies keep a descriptor per file in flight besides
    // their connections; the usual soft limit of 1024 is too tight.
    (void)platform::raise_open_file_limit();
    // Before any API client exists and before the start line is logged.
    set_launcher_version(BM_VERSION);
    auto config = load_launcher_config(launcher_config_path());
    if (!config) {
        fail_visibly("launcher.json: " + config.error().display(),
                     "启动器目录中的 launcher.json 缺失或无效。请重新安装启动器。");
        return 2;
    }

    shell::Builder builder;
    builder.single_instance(on_second_instance);
    if (builder.handed_over()) return 0;
    if (builder.refused()) return 1;

    // The context is built on a thread of its own with an 8 MiB stack.
    std::optional<Result<AppContext>> built;
    if (auto ok = shell::run_on_stack_thread(8u << 20, [&] { built = app_context(); }); !ok) {
        fail_visibly("unable to create thread with 8MiB stack", "系统资源不足。请关闭一些程序后重试。");
        return 101;
    }
    if (!*built) {
        std::fprintf(stderr, "failed to build the application context: %s\n", (*built).error().display().c_str());
        show_reason("启动器内部错误，请重新安装启动器。\n\n" + (*built).error().display());
        return 101;
    }
    const AppContext& context = **built;

    builder
        .setup([config = std::move(*config)](shell::AppHandle& handle) mutable -> Status {
            StartupOptions options;
            options.data_dir = [&handle] { return handle.data_dir(); };
            options.updater_key = updater_pubkey();
            options.register_state = [&handle](std::shared_ptr<AppState> state) { handle.manage(std::move(state)); };
            auto state = setup(config, options);
            if (!state) return fail(std::move(state.error()));
            return {};
        })
        .on_setup_failed([](const std::string& line) {
            show_reason("启动器无法准备它的数据文件夹或日志。请检查主目录是否可写、磁盘是否已满。\n\n" + line);
        })
        .invoke_handler(commands::invoke_handler);

    auto app = builder.build(context.shell_config());
    if (!app) {
        fail_visibly(fmt::format("error while running the launcher: {}", app.error().display()),
                     "启动器窗口无法打开。");
        return 101;
    }
    if (on_window_built) on_window_built(app->handle());
    return app->run();
}

} // namespace bm::app

// Window start-up: the launcher's window (its context, start-up hook and
// embedded page) from process start to the page loaded and its first command
// answered, next to a bare WebKitGTK window of the same size loading an empty
// page. Each sample is a fresh process; the memory is the PSS of the window's
// process and every process WebKit started for it, taken once the window is
// ready. Usage: bench_window WORK_DIR RUNS   (needs a display)
//   bench_window --child ours|bare WORK_DIR  one sample, printed as one line

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <dirent.h>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "app_context.hpp"
#include "demo_server/stand_in.hpp"
#include "services/config.hpp"
#include "shell/shell.hpp"
#include "startup.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace {

double now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// PSS in kB of `pid` and all its descendants.
long tree_pss_kb(pid_t root) {
    std::set<pid_t> tree{root};
    for (bool grew = true; grew;) {
        grew = false;
        DIR* d = opendir("/proc");
        while (dirent* e = d ? readdir(d) : nullptr) {
            const pid_t pid = std::atoi(e->d_name);
            if (pid <= 0 || tree.contains(pid)) continue;
            std::ifstream stat(fmt::format("/proc/{}/stat", pid));
            std::string line;
            std::getline(stat, line);
            const auto close = line.rfind(')');
            if (close == std::string::npos) continue;
            char state = 0;
            int ppid = 0;
            if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && tree.contains(ppid)) {
                tree.insert(pid);
                grew = true;
            }
        }
        if (d) closedir(d);
    }
    long total = 0;
    for (pid_t pid : tree) {
        std::ifstream rollup(fmt::format("/proc/{}/smaps_rollup", pid));
        for (std::string line; std::getline(rollup, line);)
            if (line.starts_with("Pss:")) total += std::atol(line.c_str() + 4);
    }
    return total;
}

// What a child reports: milliseconds since the parent started it.
struct Sample {
    double loaded = 0, answered = 0, ready = 0;
    long pss_kb = 0;
};

// Lets the window settle, then reports and ends the loop.
void report_and_quit(double started, double loaded, double answered) {
    struct Ready {
        double started, loaded, answered;
    };
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 1000,
        [](gpointer p) -> gboolean {
            const auto& r = *static_cast<Ready*>(p);
            fmt::print("sample {:.1f} {:.1f} {}\n", r.loaded - r.started, r.answered - r.started,
                       tree_pss_kb(getpid()));
            std::fflush(stdout);
            std::exit(0);
            return G_SOURCE_REMOVE;
        },
        new Ready{started, loaded, answered}, [](gpointer p) { delete static_cast<Ready*>(p); });
}

int bare_child(double started) {
    gtk_init(nullptr, nullptr);
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
    gtk_window_set_resizable(GTK_WINDOW(win), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(win), 1000, 640);
    GtkWidget* view = webkit_web_view_new();
    gtk_widget_set_size_request(view, 1000, 640);
    gtk_container_add(GTK_CONTAINER(win), view);
    static double begun = started;
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer) {
                         if (ev != WEBKIT_LOAD_FINISHED) return;
                         const double t = now_ms();
                         report_and_quit(begun, t, t);
                     }),
                     nullptr);
    gtk_widget_show_all(win);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><html><body></body></html>", "about:blank");
    gtk_main();
    return 1;
}

// The launcher as its entry assembles it: the context, the start-up hook and
// the embedded page; the first command from the page is timed where the
// backend answers it.
int ours_child(double started, const fs::path& work) {
    auto config = bm::load_launcher_config(work / "launcher.json");
    auto context = bm::app::app_context();
    if (!config || !context) {
        fmt::print(stderr, "cannot assemble the launcher\n");
        return 1;
    }
    static double begun = started, loaded = 0, answered = 0;
    auto check_ready = [] {
        if (loaded > 0 && answered > 0) report_and_quit(begun, loaded, answered);
    };
    bm::shell::Builder builder;
    builder
        .setup([config = std::move(*config), check_ready](bm::shell::AppHandle& handle) mutable -> bm::Status {
            // As the entry does: the page is made once the data folder is
            // known; its load is watched from the loop, right after.
            const auto watch_load = [check_ready] {
                GList* tops = gtk_window_list_toplevels();
                GtkWidget* view = tops ? gtk_bin_get_child(GTK_BIN(tops->data)) : nullptr;
                g_list_free(tops);
                if (view && WEBKIT_IS_WEB_VIEW(view))
                    g_signal_connect(view, "load-changed",
                                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer p) {
                                         if (ev != WEBKIT_LOAD_FINISHED || loaded > 0) return;
                                         loaded = now_ms();
                                         (*static_cast<decltype(check_ready)*>(p))();
                                     }),
                                     new decltype(check_ready)(check_ready));
            };
            bm::app::StartupOptions options;
            options.data_dir = [&handle, watch_load]() -> bm::Result<fs::path> {
                auto dir = handle.data_dir();
                if (dir) {
                    handle.open_page(*dir);
                    handle.run_on_main(watch_load);
                }
                return dir;
            };
            options.updater_key = bm::app::updater_pubkey();
            options.register_state = [&handle](std::shared_ptr<bm::app::AppState> s) { handle.manage(std::move(s)); };
            auto state = bm::app::setup(config, options);
            if (!state) return bm::fail(std::move(state.error()));
            return {};
        })
        .invoke_handler([check_ready](bm::shell::AppHandle&, bm::shell::Command& c) {
            // Answered as the entry answers it today; the page goes on to its view.
            c.respond.reject(fmt::format("Command {} not found", c.name));
            if (answered == 0) {
                answered = now_ms();
                check_ready();
            }
            return true;
        });
    auto app = builder.build(context->shell_config());
    if (!app) {
        fmt::print(stderr, "{}\n", app.error().display());
        return 1;
    }
    return app->run();
}

std::optional<Sample> run_child(const char* self, const std::string& mode, const fs::path& work) {
    int out[2];
    if (pipe(out) != 0) return std::nullopt;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const std::string started = fmt::format("{:.3f}", now_ms());
    std::vector<std::string> args = {self, "--child", mode, work.string(), started};
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, self, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return std::nullopt;
    }
    std::string text;
    char buf[512];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    Sample s;
    const auto at = text.find("sample ");
    if (at == std::string::npos ||
        std::sscanf(text.c_str() + at, "sample %lf %lf %ld", &s.loaded, &s.answered, &s.pss_kb) != 3)
        return std::nullopt;
    return s;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && std::string(argv[1]) == "--child") {
        const double started = std::atof(argv[4]);
        return std::string(argv[2]) == "bare" ? bare_child(started) : ours_child(started, argv[3]);
    }
    if (argc < 2) return 64;
    const fs::path work = argv[1];
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    // A private data folder and the local stand-in of the server: the
    // start-up hook runs its whole course against a server that answers.
    fs::create_directories(work / "data");
    fs::create_directories(work / "runtime");
    fs::permissions(work / "runtime", fs::perms::owner_all);
    auto server = bm::demo::StandIn::start({.port = 0, .dir = work / "server"});
    if (!server) {
        fmt::print(stderr, "{}\n", server.error().display());
        return 1;
    }
    std::ofstream(work / "launcher.json") << (*server)->launcher_json();
    setenv("XDG_DATA_HOME", (work / "data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (work / "runtime").c_str(), 1);

    std::vector<Sample> bare, ours;
    // A first pair warms the disk cache and is not counted.
    for (int i = -1; i < runs; ++i) {
        auto b = run_child(argv[0], "bare", work);
        auto o = run_child(argv[0], "ours", work);
        if (!b || !o) {
            fmt::print(stderr, "a window did not come up\n");
            return 1;
        }
        fmt::print("run {}: bare loaded {:.0f} ms, {:.1f} MB; ours loaded {:.0f} ms, answered {:.0f} ms, {:.1f} MB{}\n",
                   i + 1, b->loaded, b->pss_kb / 1024.0, o->loaded, o->answered, o->pss_kb / 1024.0,
                   i < 0 ? " (warm-up)" : "");
        if (i >= 0) {
            bare.push_back(*b);
            ours.push_back(*o);
        }
    }
    auto col = [](const std::vector<Sample>& v, auto field) {
        std::vector<double> x;
        x.reserve(v.size());
        for (const auto& s : v)
            x.push_back(static_cast<double>(s.*field));
        return median(x);
    };
    // Ready: the page has loaded and its first command has its answer.
    for (auto* v : {&bare, &ours})
        for (auto& s : *v)
            s.ready = std::max(s.loaded, s.answered);
    const double bare_ready = col(bare, &Sample::ready), ours_ready = col(ours, &Sample::ready);
    fmt::print("window start, median of {} runs (fresh process each)\n", runs);
    fmt::print("{:<34} {:>10} {:>12} {:>9} {:>8}\n", "", "loaded ms", "answered ms", "ready ms", "PSS MB");
    fmt::print("{:<34} {:>10.0f} {:>12} {:>9.0f} {:>8.1f}\n", "bare WebKitGTK window, empty page",
               col(bare, &Sample::loaded), "-", bare_ready, col(bare, &Sample::pss_kb) / 1024.0);
    fmt::print("{:<34} {:>10.0f} {:>12.0f} {:>9.0f} {:>8.1f}\n", "launcher window, page + backend",
               col(ours, &Sample::loaded), col(ours, &Sample::answered), ours_ready,
               col(ours, &Sample::pss_kb) / 1024.0);
    fmt::print("ratio {:.2f}\n", ours_ready > 0 ? bare_ready / ours_ready : 0.0);
    return 0;
}

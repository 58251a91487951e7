// One launcher per user: a second launch hands over to the running one.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <signal.h>
#include <string_view>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <future>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "entry.hpp"
#include "platform/identity.hpp"
#include "platform/paths.hpp"
#include "platform/processes.hpp"
#include "shell/instance_guard.hpp"
#include "support/log_lines.hpp"
#include "support/shell_harness.hpp"
#include "support/shell_window.hpp"
#include "support/temp_dir.hpp"

// Last: Xlib's macros would rename what follows; its Status, the one that
// clashes here, goes once its declarations are in.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#undef Status

namespace bm {
namespace {

constexpr const char* kPage = "<!doctype html><html><body>one</body></html>";

// A copy of the launcher in a folder of its own, with `config` beside it
// when one is given. Made before the window opens: a process WebKit starts
// meanwhile can inherit the copy's descriptor, still open for writing, and
// the copy then cannot be started (ETXTBSY) until that process lets go.
std::filesystem::path launcher_copy(const test::TempDir& dir, const char* config) {
    static int n = 0;
    const std::string rel = "second-" + std::to_string(++n);
    std::filesystem::create_directories(dir / rel);
    auto exe = dir / rel / "brightmere";
    std::filesystem::copy_file(std::filesystem::path(BM_TEST_BINARY_DIR) / "brightmere", exe);
    if (config) dir.write(rel + "/launcher.json", config);
    return exe;
}

// Starts `exe` and waits for its exit code (-1 when it is still running at
// the deadline; it is then killed).
int launch_again(const std::filesystem::path& exe, std::vector<std::string> args) {
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A second launch needs no display to hand over; without one, a
        // start that fails ends at once instead of showing its message.
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        ::execv(exe.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    const bool ended =
        test::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(30));
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The abstract address the guard uses for `id`, for other processes to
// reach or take first.
std::pair<sockaddr_un, socklen_t> instance_address(const std::string& id) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    auto name = shell::instance_socket_name(id);
    EXPECT_TRUE(name.has_value());
    const std::string n = name.value_or("");
    std::memcpy(addr.sun_path + 1, n.data(), n.size());
    return {addr, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n.size())};
}

int connect_to(const std::pair<sockaddr_un, socklen_t>& address) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.first), address.second) == 0) return fd;
    ::close(fd);
    return -1;
}

// Binds the instance socket of `id` first, as a process that never answers.
int squat_instance_socket(const std::string& id) {
    const auto address = instance_address(id);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address.first), address.second) == 0 && ::listen(fd, 4) == 0)
        return fd;
    ::close(fd);
    return -1;
}

GtkWidget* main_window() { return GTK_WIDGET(test::shell_window()); }

bool main_window_visible(shell::AppHandle& app) {
    std::promise<bool> p;
    app.run_on_main([&] {
        GtkWidget* w = main_window();
        p.set_value(w != nullptr && gtk_widget_get_visible(w));
    });
    return p.get_future().get();
}

class SingleInstance : public ::testing::Test {
  protected:
    void SetUp() override {
        test::use_private_dirs(dir);
        platform::set_app_identity(platform::kAppIdentifier);
        assets.add("/index.html", kPage);
        builder.single_instance(
            [this](shell::AppHandle& app, const std::vector<std::string>& args, const std::string& cwd) {
                {
                    std::lock_guard lk(mu);
                    launches.push_back(args);
                }
                app::on_second_instance(app, args, cwd);
            },
            app::kInstanceWait);
        ASSERT_FALSE(builder.handed_over());
    }
    std::size_t launch_count() {
        std::lock_guard lk(mu);
        return launches.size();
    }
    test::TempDir dir;
    test::AssetTable assets;
    shell::Builder builder;
    std::mutex mu;
    std::vector<std::vector<std::string>> launches;
};

TEST_F(SingleInstance, SecondLaunchExitsAndThePrimaryWindowComesBack) {
    struct Row {
        const char* config;
        std::vector<std::string> args;
        int exit_code;
        bool reaches_primary;
        std::filesystem::path exe{};
    } rows[] = {
        {R"({"server":"http://127.0.0.1:9"})", {}, 0, true},
        {R"({"server":"http://127.0.0.1:9"})", {"--flag", "some thing"}, 0, true},
        // Arguments too long to keep are unread, the launch handed over all the same.
        {R"({"server":"http://127.0.0.1:9"})", {std::string(100'000, 'a'), std::string(100'000, 'b')}, 0, true},
        // The configuration is checked before any part of the shell exists.
        {nullptr, {}, 2, false},
    };
    for (auto& row : rows)
        row.exe = launcher_copy(dir, row.config);
    test::run_shell(builder, test::test_config(assets.span()), [&](shell::AppHandle& app) {
        auto main = app.window("main");
        ASSERT_TRUE(main.has_value());
        for (const auto& row : rows) {
            const std::size_t before = launch_count();
            ASSERT_TRUE(main->hide().has_value());
            ASSERT_TRUE(test::wait_until([&] { return !main_window_visible(app); }));
            EXPECT_EQ(launch_again(row.exe, row.args), row.exit_code);
            if (row.reaches_primary) {
                EXPECT_TRUE(test::wait_until([&] { return main_window_visible(app); }));
                EXPECT_EQ(launch_count(), before + 1);
            } else {
                EXPECT_EQ(launch_count(), before);
                EXPECT_FALSE(main_window_visible(app));
            }
        }
    });
    ASSERT_EQ(launches.size(), 3u);
    EXPECT_EQ(launches[1], (std::vector<std::string>{"--flag", "some thing"}));
    EXPECT_TRUE(launches[2].empty());
}

TEST_F(SingleInstance, ConnectionFromAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    test::run_shell(builder, test::test_config(assets.span()), [&](shell::AppHandle& app) {
        // Past the page's start-up, the loop answers at once.
        ASSERT_TRUE(test::wait_page(app, "return document.readyState === 'complete';"));
        // An abstract socket has no file mode: any user can reach it.
        const auto address = instance_address("cn.brightmere.launcher");
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
            const int fd = connect_to(address);
            if (fd < 0) ::_exit(2);
            const char msg[] = R"({"args":[],"cwd":"/"})";
            (void)::send(fd, msg, sizeof msg - 1, MSG_NOSIGNAL);
            ::shutdown(fd, SHUT_WR);
            timeval tv{20, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            char buf[8] = {};
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // Refused: closed (or reset, our message unread) without an answer.
            ::_exit(n > 0 ? 1 : (n == 0 || errno == ECONNRESET) ? 0 : 4);
        }
        int status = 0;
        if (!test::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(30))) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            FAIL() << "the other user's launch did not end";
        }
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(launch_count(), 0u);
    });
}

// A start-up hook that waits on the network keeps the loop busy in its own
// thread only: the second launch is acknowledged at once and the running
// window comes back while start-up still runs.
TEST_F(SingleInstance, SecondLaunchDuringASlowStartupHandsOverAndExits) {
    test::StuckSetup stuck;
    builder.setup(stuck.hook());
    const auto second = launcher_copy(dir, R"({"server":"http://127.0.0.1:9"})");
    test::run_shell(builder, test::test_config(assets.span()), [&](shell::AppHandle&) {
        const bool started = test::wait_until([&] { return stuck.running(); });
        // The second launch never runs beside us: it hands over and ends with 0.
        const int code = launch_again(second, {});
        const bool reached = test::wait_until([&] { return launch_count() == 1; });
        const bool still_starting = stuck.running();
        stuck.release();
        EXPECT_TRUE(started);
        EXPECT_EQ(code, 0);
        EXPECT_TRUE(reached);
        EXPECT_TRUE(still_starting);
    });
}

// A window closed while start-up still runs takes no more launches, yet keeps
// the lock until start-up has ended: a launch meanwhile is neither handed to
// a window that is gone nor run beside start-up work writing the player's
// files, and once start-up has ended the next launch becomes the launcher.
TEST_F(SingleInstance, AClosedWindowHoldsTheLockUntilStartupEnds) {
    test::StuckSetup stuck;
    builder.setup(stuck.hook());
    const int code = test::run_shell(builder, test::test_config(assets.span()), [&](shell::AppHandle&) {
        EXPECT_TRUE(test::wait_until([&] { return stuck.running(); }));
    });
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(stuck.running());
    auto meanwhile = shell::InstanceGuard::acquire("cn.brightmere.launcher", {}, "/", std::chrono::milliseconds(500));
    EXPECT_EQ(meanwhile.kind, shell::GuardOutcome::Kind::Refused) << meanwhile.reason;
    EXPECT_TRUE(stuck.running());
    stuck.release();
    auto after = shell::InstanceGuard::acquire("cn.brightmere.launcher", {}, "/", std::chrono::seconds(10));
    EXPECT_EQ(after.kind, shell::GuardOutcome::Kind::Primary) << after.reason;
    EXPECT_EQ(launch_count(), 0u);
}

// Local connections that connect and say nothing are dropped after a short
// while each, side by side, off the loop: a real launch behind them is still
// handed over.
TEST_F(SingleInstance, SilentLocalConnectionsHoldUpNoHandOver) {
    test::run_shell(builder, test::test_config(assets.span()), [&](shell::AppHandle& app) {
        std::vector<int> silent;
        const auto address = instance_address("cn.brightmere.launcher");
        for (int i = 0; i < 7; ++i) {
            const int fd = connect_to(address);
            EXPECT_GE(fd, 0) << std::strerror(errno);
            silent.push_back(fd);
        }
        // Another launch of this user, while all seven still hang.
        auto second =
            shell::InstanceGuard::acquire("cn.brightmere.launcher", {"--again"}, "/", std::chrono::seconds(10));
        EXPECT_EQ(second.kind, shell::GuardOutcome::Kind::HandedOver) << second.reason;
        EXPECT_FALSE(second.guard);
        EXPECT_TRUE(test::wait_until([&] { return launch_count() == 1; }));
        EXPECT_TRUE(app.window("main").has_value());
        for (int fd : silent)
            ::close(fd);
    });
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0], std::vector<std::string>{"--again"});
}

// As a close earlier in the loop's turn does: the window goes at once, and
// with it the loop.
void destroy_main_window() {
    if (GtkWidget* w = main_window()) gtk_widget_destroy(w);
}

// As the player's click on the page's × does: the page sends its close, which
// reaches the loop as a message from the page's process, a while later.
void close_from_the_page() {
    GtkWidget* w = main_window();
    GtkWidget* view = w != nullptr ? gtk_bin_get_child(GTK_BIN(w)) : nullptr;
    ASSERT_TRUE(view != nullptr && WEBKIT_IS_WEB_VIEW(view));
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), "window.brightmere.window.close()", -1, nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

// A later launch ends as soon as it is answered, counting on the running
// window: so it is answered only when the window takes it, on the loop. Here
// the loop is busy while the launch arrives. A window that closes before the
// loop comes to the launch leaves it unanswered, and the launch becomes the
// launcher once the lock is free; so does a close the page sent before the
// launch came, even when its message reaches the loop after the launch, and
// a close asked that GTK carries out only after the loop came to the launch;
// a launch that gave up meanwhile (and told its player so) is not taken, and
// the window stays as it was.
enum class Close { Never, WhileTheLoopIsBusy, EarlierInTheLaunchsTurn, ByThePageWhileTheLoopIsBusy, Asked };
struct BusyLoopRow {
    const char* name;
    std::chrono::milliseconds sender_wait;
    Close close;
    shell::GuardOutcome::Kind sender_ends;
    bool taken;
    // Without a page (start-up still runs), the window answers at once.
    bool page = true;
};

void PrintTo(const BusyLoopRow& r, std::ostream* os) { *os << r.name; }

class HandOverToABusyLoop : public SingleInstance, public ::testing::WithParamInterface<BusyLoopRow> {};

TEST_P(HandOverToABusyLoop, IsAnsweredOnlyOnceTheWindowTakesIt) {
    const BusyLoopRow& row = GetParam();
    struct Gate {
        std::promise<void> go;
        bool done = false;
        void now() {
            if (!std::exchange(done, true)) go.set_value();
        }
        ~Gate() { now(); } // a failed step never leaves the loop or start-up held
    } setup_gate;
    if (!row.page)
        builder.setup([started = setup_gate.go.get_future().share()](shell::AppHandle&) -> Status {
            started.wait_for(test::kLoadedDeadline);
            return {};
        });
    const auto lines = [](const char* text) { return test::logged_lines_with(text).size(); };
    const auto arrivals = [&] { return lines("another launch waits for its answer"); };
    // A launch the window came to: answered, or found to have gone.
    const auto settled = [&] {
        return lines("another launch handed over") + lines("dropped a launch that had stopped waiting");
    };
    std::future<shell::GuardOutcome> sender;
    test::run_shell(builder, test::test_config(assets.span()), [&](shell::AppHandle& app) {
        if (row.page) {
            ASSERT_TRUE(test::wait_page(app, "return document.readyState === 'complete' && !!window.brightmere;"));
        }
        auto main = app.window("main");
        ASSERT_TRUE(main.has_value());
        ASSERT_TRUE(main->hide().has_value());
        ASSERT_TRUE(test::wait_until([&] { return !main_window_visible(app); }));

        // The loop, busy until `go`; a close there ends it, or is on its way
        // from the page, before the loop comes to the launch.
        auto started = std::make_shared<std::promise<void>>();
        Gate release;
        app.run_on_main([started, busy = release.go.get_future().share(), close = row.close, window = *main] {
            started->set_value();
            busy.wait_for(test::kLoadedDeadline);
            if (close == Close::WhileTheLoopIsBusy) destroy_main_window();
            if (close == Close::ByThePageWhileTheLoopIsBusy) close_from_the_page();
            if (close == Close::Asked) {
                EXPECT_TRUE(window.close().has_value());
            }
        });
        ASSERT_EQ(started->get_future().wait_for(test::kLoadedDeadline), std::future_status::ready);
        if (row.close == Close::EarlierInTheLaunchsTurn) app.run_on_main(destroy_main_window);

        const std::size_t before = arrivals();
        const std::size_t settled_before = settled();
        sender = std::async(std::launch::async, [wait = row.sender_wait] {
            return shell::InstanceGuard::acquire("cn.brightmere.launcher", {"--again"}, "/", wait);
        });
        const auto sender_done = [&] { return sender.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
        EXPECT_TRUE(test::wait_until([&] { return arrivals() > before || sender_done(); }));
        if (row.sender_ends == shell::GuardOutcome::Kind::Refused) {
            EXPECT_TRUE(test::wait_until(sender_done));
        }
        release.now();
        if (row.close != Close::Never) {
            // Closed by itself: the case's end would close it too.
            EXPECT_TRUE(test::wait_until([&] { return !app.window("main").has_value(); }));
            return;
        }

        // The window has come to the launch; once it has, a task queued
        // behind it sees what it did.
        EXPECT_TRUE(test::wait_until([&] { return settled() > settled_before; }));
        EXPECT_TRUE(test::ask_main<bool>(app, [] { return true; }).has_value());
        EXPECT_EQ(main_window_visible(app), row.taken);
    });
    // Start-up, done, lets go of the lock.
    setup_gate.now();
    ASSERT_TRUE(sender.valid());
    ASSERT_EQ(sender.wait_for(test::kLoadedDeadline), std::future_status::ready);
    auto outcome = sender.get();
    EXPECT_EQ(outcome.kind, row.sender_ends) << outcome.reason;
    EXPECT_EQ(launch_count(), row.taken ? 1u : 0u);
}

using Kind = shell::GuardOutcome::Kind;
INSTANTIATE_TEST_SUITE_P(
    Launches, HandOverToABusyLoop,
    ::testing::Values(
        BusyLoopRow{"TheLoopComesToIt", test::kLoadedDeadline, Close::Never, Kind::HandedOver, true},
        BusyLoopRow{"ItsSenderGaveUpFirst", std::chrono::seconds(1), Close::Never, Kind::Refused, false},
        // The launch waits for the lock and is the launcher once it is free.
        BusyLoopRow{"TheWindowClosedFirst", test::kLoadedDeadline, Close::WhileTheLoopIsBusy, Kind::Primary, false},
        BusyLoopRow{"TheWindowClosedEarlierInTheSameTurn", test::kLoadedDeadline, Close::EarlierInTheLaunchsTurn,
                    Kind::Primary, false},
        // The player's × before the launch: its message reaches
        // the loop after the launch.
        BusyLoopRow{"ThePageClosedItFirst", test::kLoadedDeadline, Close::ByThePageWhileTheLoopIsBusy, Kind::Primary,
                    false},
        // GTK closes the window a turn after its close is asked.
        BusyLoopRow{"ItsCloseWasAskedFirst", test::kLoadedDeadline, Close::Asked, Kind::Primary, false, false}),
    [](const ::testing::TestParamInfo<BusyLoopRow>& info) { return std::string(info.param.name); });

// The player's mouse, through the X server the cases share: it clicks the
// page's view at (100, 100), and `between` runs once the pointer is there,
// before the press. True once the view has seen the release, which WebKit
// then holds for the page.
bool click_view(shell::AppHandle& app, const std::function<void(Display*, std::pair<int, int>)>& between = {}) {
    auto released = std::make_shared<std::atomic<bool>>(false);
    const auto at = test::ask_main<std::pair<int, int>>(app, [released] {
        GtkWidget* top = main_window();
        GtkWidget* view = gtk_bin_get_child(GTK_BIN(top));
        g_signal_connect_data(
            view, "event", G_CALLBACK(+[](GtkWidget*, GdkEvent* event, gpointer p) -> gboolean {
                if (event->type == GDK_BUTTON_RELEASE)
                    (*static_cast<std::shared_ptr<std::atomic<bool>>*>(p))->store(true);
                return FALSE;
            }),
            new std::shared_ptr<std::atomic<bool>>(released),
            [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<std::atomic<bool>>*>(p); },
            GConnectFlags(0));
        int x = 0, y = 0, left = 0, top_edge = 0;
        gtk_widget_translate_coordinates(view, top, 100, 100, &x, &y);
        gdk_window_get_origin(gtk_widget_get_window(top), &left, &top_edge);
        return std::pair{left + x, top_edge + y};
    });
    if (!at) return false;
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return false;
    XTestFakeMotionEvent(display, -1, at->first, at->second, CurrentTime);
    XSync(display, False);
    if (between) between(display, *at);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
    XCloseDisplay(display);
    return test::wait_until([&] { return released->load(); });
}

// The player's click on the page's close button while the page's process
// stands still (stopped, as one the machine does not run), and another
// program's window opening under the pointer and closing again meanwhile:
// WebKit hands the page one event at a time, and holds the press back behind
// the pointer's moves until the page has drawn a frame, so the close the
// click asks for comes after a launch the player started a moment later has
// reached the window. The close comes first all the same: the launch waits
// for the lock and becomes the launcher.
TEST_F(SingleInstance, AClickStillWaitingForAStoppedPageClosesTheWindowFirst) {
    const auto arrivals = [] { return test::logged_lines_with("another launch waits for its answer").size(); };
    std::future<shell::GuardOutcome> sender;
    test::run_shell(builder, test::test_config(assets.span()), [&](shell::AppHandle& app) {
        ASSERT_TRUE(test::wait_page(app, R"(
            if (!window.brightmere) return false;
            const b = document.createElement('button');
            b.style.cssText = 'position: fixed; left: 0; top: 0; width: 200px; height: 200px';
            b.addEventListener('click', () => window.brightmere.window.close());
            document.body.appendChild(b);
            return true;)"));
        const std::array<std::string_view, 1> page_process{"WebKitWebProcess"};
        struct Stopped {
            std::vector<int> pids;
            void resume() {
                for (int pid : std::exchange(pids, {}))
                    ::kill(pid, SIGCONT);
            }
            ~Stopped() { resume(); } // a failed step never leaves the page stopped
        } stopped{platform::ChildProcesses::named(page_process).running()};
        ASSERT_EQ(stopped.pids.size(), 1u);
        ASSERT_EQ(::kill(stopped.pids[0], SIGSTOP), 0);

        ASSERT_TRUE(click_view(app, [&](Display* display, std::pair<int, int> at) {
            // Shown and gone on the server before the press (GTK's own
            // connection, synced), so the press is the view's.
            const auto other = test::ask_main<GtkWidget*>(app, [at] {
                GtkWidget* w = gtk_window_new(GTK_WINDOW_POPUP);
                gtk_window_move(GTK_WINDOW(w), at.first - 20, at.second - 20);
                gtk_window_set_default_size(GTK_WINDOW(w), 40, 40);
                gtk_widget_show(w);
                gdk_display_sync(gdk_display_get_default());
                return w;
            });
            ASSERT_TRUE(other.has_value());
            XSync(display, False);
            ASSERT_TRUE(test::ask_main<bool>(app, [w = *other] {
                            gtk_widget_destroy(w);
                            gdk_display_sync(gdk_display_get_default());
                            return true;
                        }).has_value());
        }));

        // A moment later, the player's next start reaches the window.
        const std::size_t before = arrivals();
        sender = std::async(std::launch::async, [] {
            return shell::InstanceGuard::acquire("cn.brightmere.launcher", {"--again"}, "/", test::kLoadedDeadline);
        });
        EXPECT_TRUE(test::wait_until([&] { return arrivals() > before; }));
        stopped.resume();
        // Closed by the click: the case's end would close it too.
        EXPECT_TRUE(test::wait_until([&] { return !app.window("main").has_value(); }));
    });
    ASSERT_TRUE(sender.valid());
    ASSERT_EQ(sender.wait_for(test::kLoadedDeadline), std::future_status::ready);
    auto outcome = sender.get();
    EXPECT_EQ(outcome.kind, shell::GuardOutcome::Kind::Primary) << outcome.reason;
    EXPECT_EQ(launch_count(), 0u);
}

// A click the page never got (here: given before the page loaded again)
// holds up the next launch until the page has drawn a few frames, and no
// launch after it.
TEST_F(SingleInstance, AClickThePageNeverGotHoldsUpOneLaunchAtMost) {
    constexpr const char* kMissing = "the page did not get 2 of its window's presses and keys";
    test::run_shell(builder, test::test_config(assets.span()), [&](shell::AppHandle& app) {
        ASSERT_TRUE(test::wait_page(app, R"(
            if (!window.brightmere) return false;
            window.__releases = 0;
            window.addEventListener('mouseup', () => { window.__releases += 1; });
            return true;)"));
        ASSERT_TRUE(click_view(app));
        ASSERT_TRUE(test::wait_page(app, "return window.__releases === 1;"));
        test::eval(app, "window.__before = true; setTimeout(() => location.reload(), 0); return true;");
        ASSERT_TRUE(test::wait_page(app, "return !window.__before && document.readyState === 'complete' && "
                                         "!!window.brightmere;"));
        const std::size_t before = test::logged_lines_with(kMissing).size();
        for (const char* arg : {"--first", "--second"}) {
            auto sent = shell::InstanceGuard::acquire("cn.brightmere.launcher", {arg}, "/", test::kLoadedDeadline);
            EXPECT_EQ(sent.kind, shell::GuardOutcome::Kind::HandedOver) << sent.reason;
            EXPECT_EQ(test::logged_lines_with(kMissing).size(), before + 1) << arg;
        }
        EXPECT_TRUE(test::wait_until([&] { return launch_count() == 2; }));
    });
}

// A live process holding the lock is another launcher, even when it takes
// no hand-over (hung, or its socket gone): the launch ends, never runs beside it.
TEST(InstanceGuard, ALiveHolderThatTakesNoHandOverIsNeverRunBeside) {
    test::TempDir dir;
    test::use_private_dirs(dir);
    const std::string id = "bm-test-held";
    const auto rt = dir / "runtime";
    const int lock = ::open((rt / (id + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);

    // No socket at all, then one that connects and never answers.
    auto none = shell::InstanceGuard::acquire(id, {}, "/", std::chrono::milliseconds(300));
    EXPECT_EQ(none.kind, shell::GuardOutcome::Kind::Refused) << none.reason;
    const int sock = squat_instance_socket(id);
    ASSERT_GE(sock, 0) << std::strerror(errno);
    auto mute = shell::InstanceGuard::acquire(id, {}, "/", std::chrono::milliseconds(300));
    EXPECT_EQ(mute.kind, shell::GuardOutcome::Kind::Refused) << mute.reason;
    EXPECT_FALSE(mute.guard);

    // Once the holder is gone, the next launch is the instance.
    ::close(sock);
    ::close(lock);
    auto next = shell::InstanceGuard::acquire(id, {}, "/", std::chrono::milliseconds(300));
    EXPECT_EQ(next.kind, shell::GuardOutcome::Kind::Primary) << next.reason;
    EXPECT_TRUE(next.guard);
}

// A holder that lets go of the lock while a launch still waits for its
// answer (a launcher ending with the launch read but never taken) leaves
// that launch the instance, however late in its wait the ask ends: the
// launch looks at the lock once more before it gives up.
TEST(InstanceGuard, ALockFreedWhileALaunchWaitsForItsAnswerIsTaken) {
    test::TempDir dir;
    test::use_private_dirs(dir);
    const std::string id = "bm-test-let-go";
    const int lock = ::open((dir / "runtime" / (id + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    const int sock = squat_instance_socket(id);
    ASSERT_GE(sock, 0) << std::strerror(errno);
    // The holder reads the launch, lets go of the lock and never answers:
    // the launch's first ask lasts its whole wait.
    std::promise<void> launch_ended;
    auto holder = std::async(std::launch::async, [&, ended = launch_ended.get_future()] {
        const int conn = ::accept4(sock, nullptr, nullptr, SOCK_CLOEXEC);
        char buf[4096];
        while (conn >= 0 && ::recv(conn, buf, sizeof buf, 0) > 0) {}
        ::close(lock);
        ended.wait();
        if (conn >= 0) ::close(conn);
    });
    const auto outcome = shell::InstanceGuard::acquire(id, {}, "/", std::chrono::seconds(3));
    launch_ended.set_value();
    ::shutdown(sock, SHUT_RDWR); // a holder still in accept gives up
    holder.wait();
    ::close(sock);
    EXPECT_EQ(outcome.kind, shell::GuardOutcome::Kind::Primary) << outcome.reason;
}

// Whatever stands at the lock's name in the private folder (a link, a folder,
// a pipe, an old socket file), and however long the home folder's path is,
// the launch takes the lock and a later one hands over to it.
TEST(InstanceGuard, TakesTheLockWhateverStandsAtItsNameAndHandsOver) {
    test::TempDir dir;
    test::use_private_dirs(dir);
    const std::string id = "bm-test-names";
    const auto rt = dir / "runtime";
    const auto lock = rt / (id + ".lock");
    dir.write("elsewhere.txt", "not a lock");
    const auto long_home = dir / std::string(90, 'h');
    struct Row {
        const char* what;
        std::function<void()> make;
    } rows[] = {
        {"nothing", [] {}},
        {"a link", [&] { std::filesystem::create_symlink(dir / "elsewhere.txt", lock); }},
        {"a dangling link", [&] { std::filesystem::create_symlink(dir / "gone", lock); }},
        {"a folder", [&] { dir.write("runtime/" + id + ".lock/inside", "x"); }},
        {"a pipe", [&] { ::mkfifo(lock.c_str(), 0600); }},
        {"an old socket file's folder", [&] { std::filesystem::create_directories(rt / (id + ".sock")); }},
        {"no runtime folder and a long home",
         [&] {
             ::unsetenv("XDG_RUNTIME_DIR");
             std::filesystem::create_directories(long_home);
             ::setenv("HOME", long_home.c_str(), 1);
         }},
    };
    for (const auto& row : rows) {
        std::filesystem::remove_all(lock); // the previous row's lock file
        row.make();
        auto first = shell::InstanceGuard::acquire(id, {}, "/", std::chrono::milliseconds(300));
        ASSERT_EQ(first.kind, shell::GuardOutcome::Kind::Primary) << row.what << ": " << first.reason;
        EXPECT_EQ(first.reason, "") << row.what;
        if (std::getenv("XDG_RUNTIME_DIR")) {
            EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(lock))) << row.what;
        }
        std::atomic<int> handed{0};
        first.guard->listen([&](const shell::PendingLaunch& launch) {
            if (launch.take()) ++handed;
        });
        auto second = shell::InstanceGuard::acquire(id, {"--again"}, "/", std::chrono::seconds(10));
        EXPECT_EQ(second.kind, shell::GuardOutcome::Kind::HandedOver) << row.what << ": " << second.reason;
        EXPECT_TRUE(test::wait_until([&] { return handed.load() == 1; })) << row.what;
        first.guard->release();
    }
    EXPECT_EQ(test::read_text(dir / "elsewhere.txt"), "not a lock");
}

// A launch read but not yet taken when the guard stops listening (the window
// closing) is left unanswered there and then, wherever the work meant to
// take it waits: its sender goes on waiting for the lock, and is the
// instance once the lock is free.
TEST(InstanceGuard, StopsListeningWithoutAnsweringALaunchNotYetTaken) {
    test::TempDir dir;
    test::use_private_dirs(dir);
    const std::string id = "bm-test-untaken";
    auto first = shell::InstanceGuard::acquire(id, {}, "/", std::chrono::milliseconds(300));
    ASSERT_EQ(first.kind, shell::GuardOutcome::Kind::Primary) << first.reason;
    std::mutex mu;
    std::vector<shell::PendingLaunch> queued; // a loop that never comes to them
    first.guard->listen([&](shell::PendingLaunch launch) {
        std::lock_guard lk(mu);
        queued.push_back(std::move(launch));
    });
    auto second = std::async(
        std::launch::async, [&] { return shell::InstanceGuard::acquire(id, {"--again"}, "/", test::kLoadedDeadline); });
    ASSERT_TRUE(test::wait_until([&] {
        std::lock_guard lk(mu);
        return !queued.empty();
    }));
    first.guard->stop_listening();
    EXPECT_FALSE(queued.front().take());
    first.guard->release();
    ASSERT_EQ(second.wait_for(test::kLoadedDeadline + std::chrono::seconds(10)), std::future_status::ready);
    const auto outcome = second.get();
    EXPECT_EQ(outcome.kind, shell::GuardOutcome::Kind::Primary) << outcome.reason;
}

// A socket that cannot be opened costs the hand-over, never the lock: the
// next launch ends instead of running beside the first.
TEST(InstanceGuard, ASocketThatCannotOpenKeepsTheLock) {
    test::TempDir dir;
    test::use_private_dirs(dir);
    const std::string id = "bm-test-squatted";
    const int squatter = squat_instance_socket(id);
    ASSERT_GE(squatter, 0) << std::strerror(errno);
    auto first = shell::InstanceGuard::acquire(id, {}, "/", std::chrono::milliseconds(300));
    ASSERT_EQ(first.kind, shell::GuardOutcome::Kind::Primary) << first.reason;
    EXPECT_TRUE(first.reason.starts_with("cannot listen: ")) << first.reason;
    ::close(squatter);
    auto second = shell::InstanceGuard::acquire(id, {}, "/", std::chrono::milliseconds(300));
    EXPECT_EQ(second.kind, shell::GuardOutcome::Kind::Refused) << second.reason;
    EXPECT_FALSE(second.guard);
}

// Without $XDG_RUNTIME_DIR (or with one others can write to), the lock and
// socket go to a private folder in the player's own home, never to a fixed
// folder in /tmp that another user could create first.
TEST(InstanceDir, UsesAPrivateRuntimeFolderElseAPrivateFolderInTheHome) {
    test::TempDir dir;
    const auto good = dir / "good";
    const auto open = dir / "open";
    const auto home = dir / "home";
    std::filesystem::create_directories(good);
    std::filesystem::create_directories(open);
    std::filesystem::create_directories(home);
    ::chmod(good.c_str(), 0700);
    ::chmod(open.c_str(), 0777);
    ::setenv("HOME", home.c_str(), 1);
    const std::string id = "bm-test-" + std::to_string(::getpid());
    const std::filesystem::path fallback = home / ".cache" / id;
    struct Row {
        const char* runtime; // nullptr: unset
        std::filesystem::path expected;
    } rows[] = {{good.c_str(), good}, {open.c_str(), fallback}, {"relative/dir", fallback}, {nullptr, fallback}};
    for (const auto& r : rows) {
        if (r.runtime)
            ::setenv("XDG_RUNTIME_DIR", r.runtime, 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
        auto got = shell::instance_dir(id);
        ASSERT_TRUE(got.has_value()) << got.error().display();
        EXPECT_EQ(*got, r.expected) << (r.runtime ? r.runtime : "(unset)");
    }
    struct stat st {};
    ASSERT_EQ(::stat(fallback.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(std::filesystem::exists("/tmp/" + id + "-" + std::to_string(::geteuid())));

    // A fallback folder left wider than private is narrowed before use.
    ::chmod(fallback.c_str(), 0777);
    ::unsetenv("XDG_RUNTIME_DIR");
    ASSERT_TRUE(shell::instance_dir(id).has_value());
    ASSERT_EQ(::stat(fallback.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

} // namespace
} // namespace bm

// The launcher's window on a compositing desktop: GTK's drop shadow around a
// page that keeps its size, its place and its own title bar.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fcntl.h>
#include <map>
#include <optional>
#include <spawn.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app_context.hpp"
#include "platform/linux/spawn.hpp"
#include "support/scoped_env.hpp"
#include "support/shell_harness.hpp"
#include "support/shell_window.hpp"

// Last: Xlib's macros (Status, None, Success) would rename what follows.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace bm {
namespace {

namespace fs = std::filesystem;

constexpr int kScreenW = 1280, kScreenH = 800;
constexpr unsigned long kBackground = 0xc8c8c8; // the desktop's grey, against which a shadow shows

// A desktop of the case's own, as a player's is: an X server and a window
// manager that composites and lets GTK draw outside the window's size
// (xfwm4, its settings on a session bus of its own). It lives as long as
// the test's process: GTK, connected to it until then, ends the process
// when its display goes. Everything it starts is one process group, which
// a watcher ends once the process has gone.
class CompositedDesktop {
  public:
    explicit CompositedDesktop(const fs::path& dir) {
        int alive[2];
        if (::pipe2(alive, O_CLOEXEC) != 0) return;
        // The watcher reads the pipe whose other end this process keeps,
        // never closed, and inherited by none of its children: the pipe
        // ends when the process does.
        const bool watching = spawn("cat >/dev/null; kill -TERM 0", {}, alive[0]);
        ::close(alive[0]);
        if (!watching) return;
        const auto number = dir / "display";
        const std::string server = "exec Xvfb -displayfd 3 -screen 0 " + std::to_string(kScreenW) + "x" +
                                   std::to_string(kScreenH) + "x24 -nolisten tcp 3>'" + number.string() +
                                   "' 2>/dev/null";
        if (!spawn(server, {})) return;
        if (!test::wait_until([&] { return test::read_text(number).ends_with('\n'); })) return;
        const std::string text = test::read_text(number);
        name_ = ":" + text.substr(0, text.size() - 1);
        fs::create_directories(dir / "config");
        if (!spawn("exec dbus-run-session -- xfwm4 --compositor=on --vblank=off >/dev/null 2>&1",
                   {{"DISPLAY", name_}, {"XDG_CONFIG_HOME", (dir / "config").string()}}))
            return;
        x_ = XOpenDisplay(name_.c_str());
        if (x_ == nullptr) return;
        const Atom supported = XInternAtom(x_, "_NET_SUPPORTED", False);
        const Atom extents = XInternAtom(x_, "_GTK_FRAME_EXTENTS", False);
        const Atom compositor = XInternAtom(x_, "_NET_WM_CM_S0", False);
        ready_ = test::wait_until([&] {
            const auto atoms = property(DefaultRootWindow(x_), supported, XA_ATOM);
            return XGetSelectionOwner(x_, compositor) != None &&
                   std::find(atoms.begin(), atoms.end(), extents) != atoms.end();
        });
        // A plain grey desktop, drawn by the compositor under the windows.
        const Window root = DefaultRootWindow(x_);
        const Pixmap tile = XCreatePixmap(x_, root, 8, 8, DefaultDepth(x_, DefaultScreen(x_)));
        GC gc = XCreateGC(x_, tile, 0, nullptr);
        XSetForeground(x_, gc, kBackground);
        XFillRectangle(x_, tile, gc, 0, 0, 8, 8);
        XFreeGC(x_, gc);
        XChangeProperty(x_, root, XInternAtom(x_, "_XROOTPMAP_ID", False), XA_PIXMAP, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&tile), 1);
        XSetWindowBackgroundPixmap(x_, root, tile);
        XClearWindow(x_, root);
        XSync(x_, False);
    }
    CompositedDesktop(const CompositedDesktop&) = delete;
    CompositedDesktop& operator=(const CompositedDesktop&) = delete;

    bool ready() const { return ready_; }
    const std::string& name() const { return name_; }
    // The test's own connection, as any other client of the desktop.
    Display* x() const { return x_; }

    std::vector<unsigned long> property(Window w, Atom name, Atom type) const {
        Atom actual = None;
        int format = 0;
        unsigned long count = 0, rest = 0;
        unsigned char* data = nullptr;
        std::vector<unsigned long> out;
        if (XGetWindowProperty(x_, w, name, 0, 1024, False, type, &actual, &format, &count, &rest, &data) == Success &&
            actual == type && format == 32)
            out.assign(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + count);
        if (data != nullptr) XFree(data);
        return out;
    }

    // The grey level of what the desktop shows at a point.
    int grey_at(int x, int y) const {
        XImage* shot = XGetImage(x_, DefaultRootWindow(x_), x, y, 1, 1, AllPlanes, ZPixmap);
        if (shot == nullptr) return -1;
        const unsigned long px = XGetPixel(shot, 0, 0);
        XDestroyImage(shot);
        return static_cast<int>(((px >> 16 & 0xff) + (px >> 8 & 0xff) + (px & 0xff)) / 3);
    }

  private:
    // Runs `script` in the desktop's process group, with `extra_env` in
    // place of the test's own variables (DISPLAY names the test's shared X
    // server) and `input` as its standard input.
    bool spawn(const std::string& script, const std::map<std::string, std::string>& extra_env, int input = -1) {
        std::vector<std::string> env = platform::detail::merged_environment(extra_env);
        std::vector<char*> envp;
        envp.reserve(env.size() + 1);
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, group_);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        if (input >= 0) posix_spawn_file_actions_adddup2(&files, input, 0);
        const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
        pid_t pid = 0;
        const int rc = ::posix_spawn(&pid, "/bin/sh", &files, &attr, const_cast<char**>(argv), envp.data());
        posix_spawn_file_actions_destroy(&files);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) return false;
        if (group_ == 0) group_ = pid;
        return true;
    }

    pid_t group_ = 0;
    std::string name_;
    Display* x_ = nullptr;
    bool ready_ = false;
};

// What GTK says of the window, and where its page lies inside its X window.
struct Shown {
    unsigned long xid = 0;
    int page_x = 0, page_y = 0, page_w = 0, page_h = 0; // the view, in the X window
    int size_w = 0, size_h = 0;                         // gtk_window_get_size
    bool resizable = true, titlebar_shown = false;
};

std::optional<Shown> inspect(shell::AppHandle& app) {
    return test::ask_main<std::optional<Shown>>(
               app,
               []() -> std::optional<Shown> {
                   GtkWindow* w = test::shell_window();
                   GtkWidget* view = w ? gtk_bin_get_child(GTK_BIN(w)) : nullptr;
                   if (!view || !WEBKIT_IS_WEB_VIEW(view)) return std::nullopt;
                   Shown out;
                   out.xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(w)));
                   gtk_widget_translate_coordinates(view, GTK_WIDGET(w), 0, 0, &out.page_x, &out.page_y);
                   GtkAllocation a{};
                   gtk_widget_get_allocation(view, &a);
                   out.page_w = a.width;
                   out.page_h = a.height;
                   gtk_window_get_size(w, &out.size_w, &out.size_h);
                   out.resizable = gtk_window_get_resizable(w);
                   GtkWidget* titlebar = gtk_window_get_titlebar(w);
                   out.titlebar_shown = titlebar != nullptr && gtk_widget_get_visible(titlebar);
                   return out;
               })
        .value_or(std::nullopt);
}

// Where the X window is on the screen.
std::array<int, 2> origin(const CompositedDesktop& desktop, unsigned long xid) {
    int x = 0, y = 0;
    ::Window child = 0;
    XTranslateCoordinates(desktop.x(), xid, DefaultRootWindow(desktop.x()), 0, 0, &x, &y, &child);
    return {x, y};
}

TEST(WindowShadow, OnACompositingDesktopGtkDrawsAShadowAroundTheUnchangedPage) {
    test::TempDir dir;
    CompositedDesktop desktop(dir.path());
    ASSERT_TRUE(desktop.ready()) << "no compositing window manager (xfwm4) came up on " << desktop.name();
    test::ScopedEnv display("DISPLAY", desktop.name().c_str());
    test::ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    test::use_private_dirs(dir);
    auto ctx = app::app_context();
    ASSERT_TRUE(ctx.has_value()) << ctx.error().display();
    shell::Builder builder;
    builder.invoke_handler([](shell::AppHandle&, shell::Command& c) {
        if (c.name != "restore_session") return false;
        c.respond.resolve(nullptr); // no saved session: the login view
        return true;
    });

    test::run_shell(builder, ctx->shell_config(), [&](shell::AppHandle& app) {
        // The first page of a window started beside other cases on a loaded
        // machine has taken more than 20 s: it gets the minute a start gets.
        ASSERT_TRUE(
            test::wait_page(app, "return document.body.classList.contains('v-login');", std::chrono::seconds(60)));
        const auto w = inspect(app);
        ASSERT_TRUE(w.has_value());
        // The page is the whole window, at its size; nothing resizes it and
        // GTK's title bar never shows.
        EXPECT_EQ(w->size_w, 1000);
        EXPECT_EQ(w->size_h, 640);
        EXPECT_EQ(w->page_w, 1000);
        EXPECT_EQ(w->page_h, 640);
        EXPECT_FALSE(w->resizable);
        EXPECT_FALSE(w->titlebar_shown);

        // GTK tells the window manager its invisible margins, deep enough
        // for a shadow on every side; the window manager draws no frame.
        Display* x = desktop.x();
        const auto margins = desktop.property(w->xid, XInternAtom(x, "_GTK_FRAME_EXTENTS", False), XA_CARDINAL);
        ASSERT_EQ(margins.size(), 4u) << "the window asked for no shadow";
        const int left = static_cast<int>(margins[0]), right = static_cast<int>(margins[1]);
        const int top = static_cast<int>(margins[2]), bottom = static_cast<int>(margins[3]);
        for (const int m : {left, right, top, bottom})
            EXPECT_GE(m, 4);
        for (const unsigned long f : desktop.property(w->xid, XInternAtom(x, "_NET_FRAME_EXTENTS", False), XA_CARDINAL))
            EXPECT_EQ(f, 0u) << "a system frame";
        // Inside the margins there is the page and nothing else (no title bar).
        XWindowAttributes attrs{};
        ASSERT_TRUE(XGetWindowAttributes(x, w->xid, &attrs));
        EXPECT_EQ(attrs.width, left + 1000 + right);
        EXPECT_EQ(attrs.height, top + 640 + bottom);
        EXPECT_EQ(w->page_x, left);
        EXPECT_EQ(w->page_y, top);

        // The page, not the page with its margins, is centred on the screen.
        const auto [wx, wy] = origin(desktop, w->xid);
        const int page_x = wx + left, page_y = wy + top;
        EXPECT_EQ(page_x, (kScreenW - 1000) / 2);
        EXPECT_EQ(page_y, (kScreenH - 640) / 2);

        // The desktop shows it: darker than the desktop just outside every
        // edge of the page, the desktop itself beyond the margins.
        const std::array<std::array<int, 2>, 4> beside = {{{page_x - 2, page_y + 320},
                                                           {page_x + 1000 + 1, page_y + 320},
                                                           {page_x + 500, page_y - 2},
                                                           {page_x + 500, page_y + 640 + 1}}};
        const int desk = static_cast<int>(kBackground & 0xff);
        const auto shaded = [&](const std::array<int, 2>& p) { return desktop.grey_at(p[0], p[1]) <= desk - 16; };
        // The compositor paints on its own time.
        test::wait_until([&] { return std::all_of(beside.begin(), beside.end(), shaded); });
        for (const auto& p : beside)
            EXPECT_LE(desktop.grey_at(p[0], p[1]), desk - 16) << "no shadow at " << p[0] << "," << p[1];
        EXPECT_EQ(desktop.grey_at(wx - 8, page_y + 320), desk);

        // A press on the page's own title bar (not on a control) moves the
        // window with the pointer, shadow and all.
        const auto bar = test::eval(app, R"JS(
            for (let x = 4; x < innerWidth; x += 8) {
              const e = document.elementFromPoint(x, 20);
              if (e && e.hasAttribute('data-drag-region')) return [x, 20];
            }
            return null;)JS");
        ASSERT_TRUE(bar.is_array()) << bar.dump();
        const int from_x = page_x + bar[0].get<int>(), from_y = page_y + bar[1].get<int>();
        constexpr int kDx = 60, kDy = 40;
        // The shell finds the pointer where the press left it once the page
        // has seen the press: the page's request to move the window reaches
        // the shell before its answer to a later question does.
        ASSERT_EQ(test::eval(app, "addEventListener('mousedown', () => { window.pressed = true; }, true); return 1;"),
                  1);
        XTestFakeMotionEvent(x, -1, from_x, from_y, CurrentTime);
        XTestFakeButtonEvent(x, 1, True, CurrentTime);
        XSync(x, False);
        ASSERT_TRUE(test::wait_page(app, "return window.pressed === true;"));
        // The window manager takes the pointer once the page has asked it
        // to: until then a motion moves nothing, so it is repeated.
        int step = 0;
        const bool moved = test::wait_until([&] {
            XTestFakeMotionEvent(x, -1, from_x + kDx + (step++ % 2), from_y + kDy, CurrentTime);
            XTestFakeMotionEvent(x, -1, from_x + kDx, from_y + kDy, CurrentTime);
            XSync(x, False);
            return origin(desktop, w->xid) == std::array<int, 2>{wx + kDx, wy + kDy};
        });
        XTestFakeButtonEvent(x, 1, False, CurrentTime);
        XSync(x, False);
        EXPECT_TRUE(moved) << "the window stayed at " << origin(desktop, w->xid)[0] << ","
                           << origin(desktop, w->xid)[1];
    });
}

} // namespace
} // namespace bm

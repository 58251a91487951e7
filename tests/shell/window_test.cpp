// The launcher's own window over the embedded page, as the player sees it.
#include <gtest/gtest.h>

#include <chrono>

#include <future>
#include <set>

#include <gtk/gtk.h>

#include "app_context.hpp"
#include "support/shell_harness.hpp"

namespace bm {
namespace {

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0, screen_w = 0, screen_h = 0;
    bool decorated = true, resizable = true;
    std::string title;
    std::size_t colours = 0;
};

// Reads the main window's geometry and saves what it shows as a PNG.
Geometry inspect_and_capture(shell::AppHandle& app, const std::filesystem::path& png) {
    const auto answer = test::ask_main<Geometry>(app, [png] {
        Geometry g;
        GList* tops = gtk_window_list_toplevels();
        GtkWindow* w = tops ? GTK_WINDOW(tops->data) : nullptr;
        g_list_free(tops);
        if (w) {
            GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
            gdk_window_get_origin(gw, &g.x, &g.y);
            g.width = gdk_window_get_width(gw);
            g.height = gdk_window_get_height(gw);
            GdkRectangle area{};
            GdkDisplay* display = gdk_display_get_default();
            GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
            gdk_monitor_get_geometry(monitor ? monitor : gdk_display_get_monitor(display, 0), &area);
            g.screen_w = area.width;
            g.screen_h = area.height;
            g.decorated = gtk_window_get_decorated(w);
            g.resizable = gtk_window_get_resizable(w);
            g.title = gtk_window_get_title(w);
            if (GdkPixbuf* pb = gdk_pixbuf_get_from_window(gw, 0, 0, g.width, g.height)) {
                std::set<std::uint32_t> seen;
                const int n = gdk_pixbuf_get_n_channels(pb), stride = gdk_pixbuf_get_rowstride(pb);
                const guchar* px = gdk_pixbuf_get_pixels(pb);
                for (int y = 0; y < g.height; y += 4)
                    for (int x = 0; x < g.width; x += 4) {
                        const guchar* p = px + y * stride + x * n;
                        seen.insert((p[0] << 16) | (p[1] << 8) | p[2]);
                    }
                g.colours = seen.size();
                gdk_pixbuf_save(pb, png.c_str(), "png", nullptr, nullptr);
                g_object_unref(pb);
            }
        }
        return g;
    });
    return answer.value_or(Geometry{});
}

TEST(LauncherWindow, OpensCentredFramelessAt1000x640AndIsCapturedForCi) {
    test::TempDir dir;
    test::use_private_dirs(dir);
    auto ctx = app::app_context();
    ASSERT_TRUE(ctx.has_value()) << ctx.error().display();
    shell::Builder builder;
    const auto artifacts = std::filesystem::path(BM_TEST_BINARY_DIR) / "artifacts";
    std::filesystem::create_directories(artifacts);
    // Captures land beside the test; only a painted one replaces the kept
    // picture, so a failing run never leaves a black image in its place.
    const auto kept = artifacts / "shell-main-window.png";
    const auto png = dir / "window.png";

    test::run_shell(builder, ctx->shell_config(), [&](shell::AppHandle& app) {
        // The placeholder page asks the backend and shows the answer as text.
        ASSERT_TRUE(test::wait_page(
            app, "return document.getElementById('status').textContent === 'Command app_info not found';"));
        // Painting lags the page, and more so on a loaded machine: capture after
        // two frames, and again until the page shows up or the deadline passes.
        Geometry g;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        do {
            test::eval(app, "await new Promise((r) => setTimeout(() => requestAnimationFrame(() => "
                            "requestAnimationFrame(r)), 100)); return 1;");
            g = inspect_and_capture(app, png);
        } while (g.colours <= 20u && std::chrono::steady_clock::now() < deadline);
        EXPECT_EQ(g.width, 1000);
        EXPECT_EQ(g.height, 640);
        EXPECT_EQ(g.x, (g.screen_w - 1000) / 2);
        EXPECT_EQ(g.y, (g.screen_h - 640) / 2);
        EXPECT_FALSE(g.decorated);
        EXPECT_FALSE(g.resizable);
        EXPECT_EQ(g.title, "Brightmere");
        ASSERT_GT(g.colours, 20u) << "the page was not painted";
        std::error_code ec;
        std::filesystem::copy_file(png, kept, std::filesystem::copy_options::overwrite_existing, ec);
        EXPECT_FALSE(ec) << ec.message();
    });
    EXPECT_TRUE(std::filesystem::exists(kept));
}

} // namespace
} // namespace bm

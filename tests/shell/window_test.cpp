// The launcher's own window over the embedded page, as the player sees it.
#include <gtest/gtest.h>

#include <chrono>

#include <future>
#include <mutex>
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
    int icons = 0;
};

// Reads the main window's geometry and saves what it shows as a PNG.
Geometry inspect_and_capture(shell::AppHandle& app, const std::filesystem::path& png) {
    std::promise<Geometry> done;
    app.run_on_main([&] {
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
            GList* icons = gtk_window_get_icon_list(w);
            g.icons = static_cast<int>(g_list_length(icons));
            g_list_free_full(icons, g_object_unref);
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
        done.set_value(g);
    });
    return done.get_future().get();
}

TEST(LauncherWindow, OpensCentredFramelessAt1000x640WithThePageLoadedAndIsCapturedForCi) {
    test::TempDir dir;
    test::use_private_dirs(dir);
    auto ctx = app::app_context();
    ASSERT_TRUE(ctx.has_value()) << ctx.error().display();
    shell::Builder builder;
    std::mutex mu;
    std::vector<std::string> commands;
    builder.invoke_handler([&](shell::AppHandle&, shell::Command& c) {
        std::lock_guard lk(mu);
        commands.push_back(c.name);
        if (c.name != "restore_session") return false;
        c.respond.resolve(nullptr); // no saved session: the login view
        return true;
    });
    const auto artifacts = std::filesystem::path(BM_TEST_BINARY_DIR) / "artifacts";
    std::filesystem::create_directories(artifacts);
    const auto png = artifacts / "shell-main-window.png";
    std::filesystem::remove(png);

    test::run_shell(builder, ctx->shell_config(),
                    [&](shell::AppHandle& app) {
                        ASSERT_TRUE(test::wait_page(app, "return document.body.classList.contains('v-login');"));
                        {
                            std::lock_guard lk(mu);
                            ASSERT_FALSE(commands.empty());
                            EXPECT_EQ(commands.front(), "restore_session");
                        }
                        // Under the real policy every file of the page arrived and applied:
                        // the style sheets, each picture, the brand font; nothing was refused.
                        const auto loaded = test::eval(app, R"JS(
            await Promise.all([...document.images].filter((i) => !i.hidden).map((i) => i.decode().catch(() => {})));
            await document.fonts.load('900 16px BRMR', 'Brightmere');
            return {
              sheets: [...document.styleSheets].map((s) => s.cssRules.length > 0),
              bg: getComputedStyle(document.body).backgroundColor,
              pictures: [...document.images].map((i) => i.naturalWidth > 0),
              font: document.fonts.check('900 16px BRMR', 'Brightmere'),
              shown: !document.getElementById('login').hidden,
            };)JS");
        EXPECT_EQ(loaded, nlohmann::json::parse(R"({"sheets":[true,true],"bg":"rgb(11, 13, 16)",
            "pictures":[true,true,true,true],"font":true,"shown":true
                    }) "));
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
    EXPECT_EQ(g.icons, 7);
    EXPECT_GT(g.colours, 20u) << "the page was not painted";
});
EXPECT_TRUE(std::filesystem::file_size(png) > 0);
}

} // namespace
} // namespace bm

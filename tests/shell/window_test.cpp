// The launcher's own window over the embedded page, as the player sees it.
#include <algorithm>
#include <gtest/gtest.h>

#include <chrono>

#include <future>
#include <memory>
#include <mutex>
#include <set>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app_context.hpp"
#include "support/shell_harness.hpp"
#include "support/shell_window.hpp"

namespace bm {
namespace {

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0, screen_w = 0, screen_h = 0;
    bool decorated = true, resizable = true;
    std::string title;
    std::size_t colours = 0;
    int icons = 0;
    std::uint32_t mark = 0; // the pixel where the login view puts the wordmark's lime mark
};

struct Capture {
    Geometry g;
    std::filesystem::path png;
    std::promise<Geometry> done;
};

// Reads the main window's geometry and saves what its page shows as a PNG.
// The page is taken from the webview itself: once it animates, WebKit draws
// through its compositor and the X window no longer holds current pixels.
// A loop or snapshot that never answers fails the test within its deadline
// (an empty geometry) instead of holding it: the capture is shared with the
// loop, so an answer that comes late lands nowhere harmful.
Geometry inspect_and_capture(shell::AppHandle& app, const std::filesystem::path& png) {
    auto shared = std::make_shared<Capture>();
    shared->png = png;
    auto answer = shared->done.get_future();
    app.run_on_main([shared] {
        Capture& cap = *shared;
        Geometry& g = cap.g;
        GtkWindow* w = test::shell_window();
        GtkWidget* view = w ? gtk_bin_get_child(GTK_BIN(w)) : nullptr;
        if (!w || !view || !WEBKIT_IS_WEB_VIEW(view)) return cap.done.set_value(g);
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
        g_list_free(icons); // the pictures stay the window's
        webkit_web_view_get_snapshot(
            WEBKIT_WEB_VIEW(view), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            [](GObject* src, GAsyncResult* res, gpointer p) {
                const std::unique_ptr<std::shared_ptr<Capture>> owner(static_cast<std::shared_ptr<Capture>*>(p));
                auto& c = **owner;
                cairo_surface_t* shot = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
                if (shot && cairo_image_surface_get_format(shot) == CAIRO_FORMAT_ARGB32) {
                    cairo_surface_flush(shot);
                    const int width = cairo_image_surface_get_width(shot);
                    const int height = cairo_image_surface_get_height(shot);
                    const int stride = cairo_image_surface_get_stride(shot);
                    const unsigned char* px = cairo_image_surface_get_data(shot);
                    auto rgb = [&](int x, int y) {
                        return *reinterpret_cast<const std::uint32_t*>(px + y * stride + x * 4) & 0xffffffu;
                    };
                    std::set<std::uint32_t> seen;
                    for (int y = 0; y < height; y += 4)
                        for (int x = 0; x < width; x += 4)
                            seen.insert(rgb(x, y));
                    c.g.colours = seen.size();
                    if (width > 754 && height > 60) c.g.mark = rgb(754, 60);
                    cairo_surface_write_to_png(shot, c.png.c_str());
                }
                if (shot) cairo_surface_destroy(shot);
                c.done.set_value(c.g);
            },
            new std::shared_ptr<Capture>(shared));
    });
    if (answer.wait_for(test::kLoadedDeadline) != std::future_status::ready) return Geometry{};
    return answer.get();
}

bool lime(std::uint32_t rgb) {
    const int r = (rgb >> 16) & 0xff, g = (rgb >> 8) & 0xff, b = rgb & 0xff;
    return g > 150 && r > 120 && b < 110;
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
    // Captures land beside the test; only a painted one replaces the kept
    // picture, so a failing run never leaves a black image in its place.
    const auto kept = artifacts / "shell-main-window.png";
    const auto png = dir / "window.png";

    test::run_shell(builder, ctx->shell_config(), [&](shell::AppHandle& app) {
        // The first page of a window started beside other cases on a loaded
        // machine has taken more than 20 s: it gets the minute a start gets.
        ASSERT_TRUE(
            test::wait_page(app, "return document.body.classList.contains('v-login');", std::chrono::seconds(60)));
        {
            std::lock_guard lk(mu);
            ASSERT_FALSE(commands.empty());
            // The page asks for an update first, then for the stored session.
            EXPECT_EQ(commands.front(), "check_update");
            EXPECT_NE(std::find(commands.begin(), commands.end(), "restore_session"), commands.end());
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
        const nlohmann::json expected = {{"sheets", {true, true}},
                                         {"bg", "rgb(11, 13, 16)"},
                                         {"pictures", {true, true, true, true}},
                                         {"font", true},
                                         {"shown", true}};
        EXPECT_EQ(loaded, expected);
        // Chinese text is drawn with a face that has its glyphs, not as the
        // boxes of missing ones: two different characters paint differently,
        // and unlike two code points no font has (which paint alike).
        const auto glyphs = test::eval(app, R"JS(
            const font = getComputedStyle(document.body).font;
            const paint = (text) => {
              const c = document.createElement('canvas');
              c.width = 40; c.height = 40;
              const g = c.getContext('2d');
              g.font = font; g.fillStyle = '#fff'; g.textBaseline = 'top';
              g.fillText(text, 4, 4);
              return Array.from(g.getImageData(0, 0, 40, 40).data).join(',');
            };
            const missingA = paint('͸'), missingB = paint('͹');
            const zhong = paint('中'), guo = paint('国');
            return { missingAlike: missingA === missingB, distinct: zhong !== guo && zhong !== missingA };)JS");
        EXPECT_EQ(glyphs, (nlohmann::json{{"missingAlike", true}, {"distinct", true}}))
            << "Chinese draws as missing-glyph boxes: is a CJK font (fonts-noto-cjk) installed?";
        // Painting lags the page, and more so on a loaded machine: drawn in
        // software, with the backdrop in motion, two frames have taken 10 to
        // 23 s beside busy loops at a load of 30 to 40, and over 30 s at 50
        // to 60. Capture once two frames have been drawn, and again until the
        // login view shows or the deadline passes.
        Geometry g;
        const auto deadline = std::chrono::steady_clock::now() + 3 * test::kLoadedDeadline;
        do {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            ASSERT_EQ(test::eval(app,
                                 "await new Promise((r) => setTimeout(() => requestAnimationFrame(() => "
                                 "requestAnimationFrame(r)), 100)); return 1;",
                                 std::max(left, std::chrono::milliseconds(1000))),
                      1)
                << "the page drew no frame";
            g = inspect_and_capture(app, png);
        } while ((g.colours <= 20u || !lime(g.mark)) && std::chrono::steady_clock::now() < deadline);
        EXPECT_EQ(g.width, 1000);
        EXPECT_EQ(g.height, 640);
        EXPECT_EQ(g.x, (g.screen_w - 1000) / 2);
        EXPECT_EQ(g.y, (g.screen_h - 640) / 2);
        EXPECT_FALSE(g.decorated);
        EXPECT_FALSE(g.resizable);
        EXPECT_EQ(g.title, "Brightmere");
        EXPECT_EQ(g.icons, 7);
        ASSERT_GT(g.colours, 20u) << "the page was not painted";
        ASSERT_TRUE(lime(g.mark)) << "the login view was not painted: " << std::hex << g.mark;
        std::error_code ec;
        std::filesystem::copy_file(png, kept, std::filesystem::copy_options::overwrite_existing, ec);
        EXPECT_FALSE(ec) << ec.message();
    });
    EXPECT_TRUE(std::filesystem::exists(kept));
}

} // namespace
} // namespace bm

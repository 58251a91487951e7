#include "shell/shell.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/url.hpp"
#include "platform/paths.hpp"
#include "platform/processes.hpp"
#include "platform/system_facts.hpp"
#include "platform/threads.hpp"
#include "services/log.hpp"
#include "services/process.hpp"
#include "shell/assets.hpp"
#include "shell/core.hpp"
#include "shell/instance_guard.hpp"
#include "shell/main_loop.hpp"
#include "shell/page_channel.hpp"

namespace bm::shell {

namespace {

// The window's own background, drawn before the view has anything to show.
void paint_background(GtkWidget* window, const GdkRGBA& colour) {
    gchar* rgba = gdk_rgba_to_string(&colour);
    const std::string css = fmt::format("window {{ background-color: {}; }}", rgba);
    g_free(rgba);
    GtkCssProvider* provider = gtk_css_provider_new();
    if (gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr))
        gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
}

// GTK draws a drop shadow only around a window it decorates itself: one whose
// title bar is a widget of ours that never shows keeps the page's own title
// bar alone, and its decoration is the shadow, in margins outside the
// window's size. Where the desktop cannot show a shadow (no compositor, or a
// window manager that does not know the margins are not the window), GTK
// would draw a solid frame instead: then the window stays undecorated.
void decorate_with_shadow_only(GtkWindow* window) {
    gtk_window_set_decorated(window, TRUE);
    GtkWidget* titlebar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_no_show_all(titlebar, TRUE);
    gtk_window_set_titlebar(window, titlebar);
    GtkStyleContext* style = gtk_widget_get_style_context(GTK_WIDGET(window));
    if (!gtk_style_context_has_class(style, "solid-csd")) return;
    gtk_window_set_titlebar(window, nullptr);
    gtk_style_context_remove_class(style, "solid-csd");
    gtk_window_set_decorated(window, FALSE);
}

// The primary monitor, or the first one when none is marked primary.
GdkMonitor* primary_monitor(GdkDisplay* display) {
    if (display == nullptr) return nullptr;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    return monitor;
}

// Centres the window's page on the primary monitor's work area. GTK's own
// centring would centre the shadow's margins with it, which are not even
// (deeper below than above); a move places the window itself. Never above or
// left of the work area: the page's title bar, which moves the window, stays
// reachable on a screen smaller than the window.
void centre_on_primary_monitor(GtkWindow* window, int width, int height) {
    GdkMonitor* monitor = primary_monitor(gtk_widget_get_display(GTK_WIDGET(window)));
    if (monitor == nullptr) return;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    gtk_window_move(window, std::max(area.x, area.x + (area.width - width) / 2),
                    std::max(area.y, area.y + (area.height - height) / 2));
}

// ---- navigation -----------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        log_line("shell: refused a new window");
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // The page has no frames: a frame would get the message handler
        // without being the page, so none ever loads.
        if (webkit_response_policy_decision_is_main_frame_main_resource(WEBKIT_RESPONSE_POLICY_DECISION(decision)))
            return FALSE;
        log_line("shell: refused a frame");
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri && is_own_uri(uri)) return FALSE;
    log_line(fmt::format("shell: refused navigation to {}", url_host(uri ? uri : "")));
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// A release build offers no browser menu (back, reload, inspect): only the
// editing actions of a text field stay, in the desktop's language.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
    std::vector<WebKitContextMenuItem*> others;
    for (GList* it = webkit_context_menu_get_items(menu); it != nullptr; it = it->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(it->data);
        switch (webkit_context_menu_item_get_stock_action(item)) {
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL: break;
        default: others.push_back(item);
        }
    }
    for (auto* item : others)
        webkit_context_menu_remove(menu, item);
    return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE; // TRUE: no menu at all
}

// The view's presses, releases and keys, before WebKit takes them: each is
// handed to the page as one DOM event (see take_once_the_page_has_the_input).
// A double press comes as two presses and a third event, which is not counted.
gboolean count_input_given(GtkWidget*, GdkEvent* event, gpointer p) {
    switch (event->type) {
    case GDK_BUTTON_PRESS:
    case GDK_BUTTON_RELEASE:
    case GDK_KEY_PRESS:
    case GDK_KEY_RELEASE: static_cast<Core*>(p)->input_given += 1; break;
    default: break;
    }
    return FALSE;
}

} // namespace

// ---- the page -------------------------------------------------------------------

void make_page(const std::shared_ptr<Core>& core, const std::filesystem::path& data_dir) {
    if (core->page_opened || core->window == nullptr) return;
    core->page_opened = true;
    const ShellConfig& config = core->config;
    const auto profile = data_dir / "webview";
    const std::string data_path = (profile / "data").string();
    const std::string cache_path = (profile / "cache").string();

    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data_path.c_str(), "base-cache-directory", cache_path.c_str(), nullptr);
    WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    const std::string scheme(kScheme);
    webkit_web_context_register_uri_scheme(ctx, scheme.c_str(), serve_asset, core.get(), nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(sec, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, scheme.c_str());

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    install_page_channel(ucm, core);

    GtkWidget* view =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    g_object_unref(ctx); // the view keeps it
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
    webkit_settings_set_enable_developer_extras(settings, config.window.devtools);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "event", G_CALLBACK(count_input_given), core.get());
    if (!config.window.devtools) g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);

    // The page's background from the first frame on, never a light blank
    // while the web process starts.
    GdkRGBA background;
    if (!gdk_rgba_parse(&background, config.window.background.c_str())) gdk_rgba_parse(&background, "#000000");
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);
    gtk_widget_set_size_request(view, config.window.width, config.window.height);
    if (GtkWidget* place = gtk_bin_get_child(GTK_BIN(core->window))) gtk_widget_destroy(place);
    gtk_container_add(GTK_CONTAINER(core->window), view);
    gtk_widget_show(view);
    core->view = WEBKIT_WEB_VIEW(view);
    const std::string uri = fmt::format("{}/{}", kOrigin, config.window.url);
    webkit_web_view_load_uri(core->view, uri.c_str());
}

void ask_close(Core& core) {
    // GTK closes only a window that was ever shown; one never shown stays.
    if (!core.window || !gtk_widget_get_realized(core.window)) return;
    core.close_asked = true;
    gtk_window_close(GTK_WINDOW(core.window));
}

// ---- later launches ---------------------------------------------------------------

namespace {

// Main thread. A close asked, or one earlier in this turn of the loop that
// has ended it already, leaves the launch to wait for the lock.
bool takes_launches(const std::shared_ptr<Core>& owner) {
    return owner && owner->window && !owner->close_asked && owner->loop && g_main_loop_is_running(owner->loop);
}

// Main thread. Answered first: a sender that gave up meanwhile has told its
// player that this launcher did not answer, and a window coming up now would
// contradict it.
void take_now(const std::shared_ptr<Core>& owner, const PendingLaunch& launch) {
    if (!launch.take()) return;
    if (!owner->on_second_instance) return;
    AppHandle h(owner);
    owner->on_second_instance(h, launch.args, launch.cwd);
}

// How long a later launch waits for the page to get the player's input that
// came before it: rounds, each of which hands over at least one event still
// on its way (see bridge.js), a few times what a click can leave waiting.
// Never longer than its sender waits for the answer (Core::launch_wait): a
// launch taken later is taken from no one.
constexpr int kInputWaitRounds = 20;

// Main thread. The page's close comes from the page's process, and on a busy
// machine one the player asked for before this launch may still be on its
// way: sent, or not even asked yet, because the click that asks for it waits
// in WebKit, which hands the page one event at a time. So the launch is
// taken once the page has had every press, release and key its window had
// got (the click's close is then asked: the page answers only once the event
// has been handled to its end), and a call into the page is answered after
// every message the page sent before it. A page that never answers never
// takes it: its sender gives up after its wait and says so.
void take_once_the_page_has_the_input(const std::weak_ptr<Core>& weak, PendingLaunch launch) {
    auto owner = weak.lock();
    if (!takes_launches(owner)) return;
    const std::uint64_t given = owner->input_given;
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "count", g_variant_new_uint64(given));
    g_variant_builder_add(&args, "{sv}", "rounds", g_variant_new_int32(kInputWaitRounds));
    g_variant_builder_add(&args, "{sv}", "ms", g_variant_new_int64(owner->launch_wait.count()));
    // Without a page (start-up has not made it yet) nothing can be on its way.
    call_page_function(
        owner.get(), "return window.__bmInputReached ? window.__bmInputReached(count, rounds, ms) : null;",
        g_variant_builder_end(&args), [weak, launch = std::move(launch), given](Result<nlohmann::json> seen) {
            auto owner = weak.lock();
            if (!takes_launches(owner)) return;
            if (seen && seen->is_number_unsigned()) {
                const auto had = seen->get<std::uint64_t>();
                if (had < given) {
                    // Input the page never got (given before it loaded
                    // again, say): no later launch waits for it again.
                    owner->input_given -= given - had;
                    app_log(fmt::format("shell: the page did not get {} of its window's presses and keys; the "
                                        "launch is taken without them",
                                        given - had));
                } else {
                    // Input taken as never got that came after all.
                    owner->input_given = std::max(owner->input_given, had);
                }
            }
            take_now(owner, launch);
        });
}

} // namespace

// ---- Builder --------------------------------------------------------------------

Builder::Builder() : core_(std::make_shared<Core>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

Builder& Builder::single_instance(SecondInstanceHook hook, std::chrono::milliseconds wait) {
    core_->on_second_instance = std::move(hook);
    const std::string id = g_get_prgname() ? g_get_prgname() : platform::kAppIdentifier;
    char* cwd = g_get_current_dir();
    auto outcome = InstanceGuard::acquire(id, own_arguments(), cwd ? cwd : "", wait);
    g_free(cwd);
    using Kind = GuardOutcome::Kind;
    switch (outcome.kind) {
    case Kind::Primary:
        // Held all the same: a later launch ends rather than runs beside us.
        if (!outcome.reason.empty())
            app_log(fmt::format("single-instance: {} (later launches cannot hand over)", outcome.reason));
        core_->guard = std::move(outcome.guard);
        core_->launch_wait = wait;
        break;
    case Kind::HandedOver: handed_over_ = true; break;
    case Kind::Refused:
        // Another launcher is alive: two would share settings, log and game folder.
        app_log(fmt::format("single-instance: {} (another launcher is running, this one ends)", outcome.reason));
        refused_ = true;
        break;
    case Kind::Unguarded:
        // No lock anywhere, so nothing else can hold it either: better two
        // windows than none.
        app_log(fmt::format("single-instance: {} (running without the guard)", outcome.reason));
        break;
    }
    return *this;
}

Builder& Builder::setup(SetupHook hook) {
    core_->setup = std::move(hook);
    return *this;
}
Builder& Builder::on_setup_failed(std::function<void(const std::string& line)> tell) {
    core_->setup_failed = std::move(tell);
    return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
    core_->handler = std::move(handler);
    return *this;
}

// The primary monitor's size in device pixels, for the problem report's
// description of the machine (a report is built on a worker thread, which
// may not ask GTK itself).
static void note_primary_screen_size() {
    GdkMonitor* monitor = primary_monitor(gdk_display_get_default());
    if (monitor == nullptr) return;
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    process_context()->set_primary_screen_size(platform::ScreenSize{area.width * scale, area.height * scale});
}

Result<App> Builder::build(const ShellConfig& config) {
    auto core = core_;
    note_main_thread();
    core->config = config;
    for (const auto& a : core->config.assets)
        core->assets.emplace(a.key, &a);
    if (!core->assets.contains("/" + config.window.url))
        return fail(CoreError::io(fmt::format("no asset for the start page {}", config.window.url)));

    if (!gtk_init_check(nullptr, nullptr)) return fail(CoreError::io("cannot open a display"));
    note_primary_screen_size();
    if (auto key = make_bridge_key(*core); !key) return fail(key.error());
    std::weak_ptr<Core> weak = core;

    // The window comes now; its page once the start-up hook has resolved the
    // data folder that keeps the page's storage.
    GdkRGBA background;
    if (!gdk_rgba_parse(&background, config.window.background.c_str())) gdk_rgba_parse(&background, "#000000");
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    paint_background(win, background);
    gtk_window_set_title(GTK_WINDOW(win), config.window.title.c_str());
    gtk_window_set_decorated(GTK_WINDOW(win), config.window.decorations);
    if (!config.window.decorations && config.window.shadow) decorate_with_shadow_only(GTK_WINDOW(win));
    gtk_window_set_resizable(GTK_WINDOW(win), config.window.resizable);
    gtk_window_set_default_size(GTK_WINDOW(win), config.window.width, config.window.height);
    // Its size from the start: the page, which gives it, comes later and
    // takes this place. The place, not the window, has the page's size: a
    // window's own size would include the shadow's margins.
    GtkWidget* place = gtk_drawing_area_new();
    gtk_widget_set_size_request(place, config.window.width, config.window.height);
    gtk_container_add(GTK_CONTAINER(win), place);
    if (config.window.center) centre_on_primary_monitor(GTK_WINDOW(win), config.window.width, config.window.height);
    g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                         auto* c = static_cast<Core*>(p);
                         c->window = nullptr;
                         c->view = nullptr;
                         if (c->loop) g_main_loop_quit(c->loop);
                     }),
                     core.get());
    set_window_icon(GTK_WINDOW(win));
    core->window = win;
    if (config.window.visible) {
        gtk_widget_show_all(win);
        if (config.window.focus) gtk_window_present(GTK_WINDOW(win));
    }

    if (core->guard) {
        // A later launch ends once it is answered, counting on this window:
        // so the answer comes from the loop, when the window takes it, never
        // from the listener while the loop may be busy with the window's
        // close. One the loop never takes closes unanswered (App::run) and
        // its sender waits for the lock instead.
        core->guard->listen([weak](PendingLaunch launch) {
            post_main([weak, launch = std::move(launch)]() mutable {
                take_once_the_page_has_the_input(weak, std::move(launch));
            });
        });
    }
    return App(core);
}

// ---- App --------------------------------------------------------------------------

namespace {

// Main thread, after the loop, with `page` found before the window went:
// nothing of the page outlives the launcher. WebKit closes the connections
// of a closed view from the main context, so that keeps turning (no work of
// ours runs there any more, see post_main) until the page's processes have
// ended, and one WebKit was still starting meanwhile has ended too. WebKit
// learns each one's id from the process itself, over a socket it watches
// from the main context, and aborts this process when that socket closes
// unheard: so none is ended while such a socket is open (see
// kPageStartLimit).
void end_page_processes(platform::ChildProcesses page) {
    const auto closed = std::chrono::steady_clock::now();
    bool starting = false;
    for (;;) {
        if (page.running().empty()) {
            page = platform::ChildProcesses::named(kPageProcesses);
            if (page.running().empty()) return;
        }
        const auto now = std::chrono::steady_clock::now();
        const auto left_of = [&](std::chrono::seconds limit) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(closed + limit - now);
        };
        auto left = left_of(kPageEndLimit);
        if (left.count() <= 0 && platform::sockets_receiving_credentials() > 0) {
            if (!std::exchange(starting, true))
                log_line(fmt::format("shell: a page process was still starting {} s after the window's close; "
                                     "waiting for it",
                                     kPageEndLimit.count()));
            left = left_of(kPageStartLimit);
        }
        if (left.count() <= 0) break;
        for (int i = 0; i < 64 && g_main_context_iteration(nullptr, FALSE); ++i) {}
        (void)page.wait(std::min(left, std::chrono::milliseconds(10)));
    }
    for (const int pid : page.end_running(kPageKillGrace))
        log_line(fmt::format("shell: page process {} did not end within {} s of the window's close; ended it", pid,
                             kPageEndLimit.count()));
}

// The lock goes once no counted thread is busy any more (a move finishing
// its delete, an upload, start-up writing the player's files): a launch
// meanwhile waits for it instead of settling work in flight. If the process
// ends first, the lock goes with it.
void release_guard_after_jobs(std::unique_ptr<InstanceGuard> guard) {
    if (!guard || platform::wait_counted_threads_idle(std::chrono::milliseconds(0))) return;
    InstanceGuard* held = guard.release();
    try {
        // Not counted itself: the process's own wait for its jobs must not
        // wait for this one.
        std::thread([held] {
            while (!platform::wait_counted_threads_idle(std::chrono::minutes(1))) {}
            delete held;
        }).detach();
    } catch (const std::system_error&) {
        // No thread: the lock stays until the process ends.
    }
}

// Main thread: the start-up failed; the program stops with its reason.
void stop_setup(const std::shared_ptr<Core>& c, const CoreError& error) {
    const auto line = fmt::format("Failed to setup app: {}", error.display());
    app_log(line);
    if (c->setup_failed) c->setup_failed(line);
    c->exit_code = 101;
    if (c->loop) g_main_loop_quit(c->loop);
}

// Main thread: the start-up hook has returned. A hook that handed the page
// no data folder has it resolved now.
void setup_done(const std::shared_ptr<Core>& c, const Status& ok) {
    if (!ok) return stop_setup(c, ok.error());
    if (!c->page_opened) {
        auto data = AppHandle(c).data_dir();
        if (!data) return stop_setup(c, data.error());
        make_page(c, *data);
    }
    become_ready(c);
}

gboolean start_up(gpointer p) {
    auto c = *static_cast<std::shared_ptr<Core>*>(p);
    if (loop_stopped()) return G_SOURCE_REMOVE; // closed before it began: nothing to start
    if (!c->setup) {
        setup_done(c, {});
        return G_SOURCE_REMOVE;
    }
    // The hook may wait many seconds on the network: it runs beside the
    // loop, so the window can be moved, closed and painted, and a second
    // launch is answered meanwhile. Commands wait until it ends. It is a
    // counted thread: the guard stays held while it runs (App::run).
    const auto started = platform::start_counted_thread("start-up", [c] {
        AppHandle h(c);
        auto ok = c->setup(h);
        post_main([c, ok = std::move(ok)] { setup_done(c, ok); });
    });
    if (!started) stop_setup(c, started.error());
    return G_SOURCE_REMOVE;
}

} // namespace

int App::run() {
    auto core = core_;
    core->loop = g_main_loop_new(nullptr, FALSE);
    g_idle_add_full(G_PRIORITY_HIGH, start_up, new std::shared_ptr<Core>(core),
                    [](gpointer p) { delete static_cast<std::shared_ptr<Core>*>(p); });
    set_loop_stopped(false);
    g_main_loop_run(core->loop);
    set_loop_stopped(true);
    // A launch from now on, or one read but not taken by the window, is
    // answered by nobody: it waits for the lock and then becomes the
    // launcher, instead of handing over to a window that is gone.
    if (core->guard) core->guard->stop_listening();
    g_main_loop_unref(core->loop);
    core->loop = nullptr;
    auto page = platform::ChildProcesses::named(kPageProcesses);
    if (core->window) gtk_widget_destroy(core->window);
    end_page_processes(std::move(page));
    release_guard_after_jobs(std::move(core->guard));
    return core->exit_code;
}

} // namespace bm::shell

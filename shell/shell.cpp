#include "shell/shell.hpp"

#include <atomic>
#include <future>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <brotli/decode.h>
#include <cerrno>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <sys/random.h>
#include <webkit2/webkit2.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/paths.hpp"
#include "platform/system_facts.hpp"
#include "shell/bridge.hpp"
#include "shell/instance_guard.hpp"

namespace bm::shell {

struct Core {
    ShellConfig config;
    std::unordered_map<std::string_view, const Asset*> assets;
    CommandHandler handler;
    SetupHook setup;
    std::function<void(const std::string&)> setup_failed;
    SecondInstanceHook on_second_instance;
    std::unique_ptr<InstanceGuard> guard;
    std::string bridge_key; // known only to the injected script (see bridge.hpp)

    GMainLoop* loop = nullptr;
    GtkWidget* window = nullptr; // the one window, labelled config.window.label
    WebKitWebView* view = nullptr;
    int exit_code = 0;

    std::mutex state_mu;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states;

    std::shared_ptr<HeadlessDesktop> headless; // set for a handle without a window
    // Main thread only. Until the start-up hook has returned, commands wait
    // here, so none runs before the state it needs is registered.
    bool ready = false;
    std::vector<Command> waiting_commands;
};

namespace {

std::thread::id g_main_thread;
// Once the loop has ended, work posted to it never runs: waiters give up.
std::atomic<bool> g_loop_stopped{false};

bool is_main_thread() { return std::this_thread::get_id() == g_main_thread; }

// Queues `fn` on the default main context, or runs it now on the main thread.
void post_main(std::function<void()> fn) {
    if (is_main_thread()) {
        fn();
        return;
    }
    auto* heap = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Waits for a result from the main thread; false when the loop has ended
// without producing it.
template <class T>
bool wait_main(std::future<T>& fut, std::chrono::milliseconds budget = std::chrono::hours(24 * 365)) {
    const auto end = std::chrono::steady_clock::now() + budget;
    while (fut.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        if (g_loop_stopped.load() || std::chrono::steady_clock::now() >= end) return false;
    }
    return true;
}

// Runs `fn` on the main thread and waits for its result; `stopped` when the
// loop has already ended.
template <class R> R call_main(std::function<R()> fn, R stopped) {
    if (is_main_thread()) return fn();
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto fut = task->get_future();
    post_main([task] { (*task)(); });
    if (!wait_main(fut)) return stopped;
    return fut.get();
}

Status loop_ended() { return fail(CoreError::io("the launcher is shutting down")); }

std::string gerror_text(GError* err) {
    std::string s = err && err->message ? err->message : "unknown error";
    if (err) g_error_free(err);
    return s;
}

// 128 random bits as hex: the injected script's proof of origin.
Result<std::string> new_bridge_key() {
    unsigned char raw[16] = {};
    std::size_t got = 0;
    while (got < sizeof raw) {
        const ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(CoreError::io_errno(n < 0 ? errno : EIO));
        got += static_cast<std::size_t>(n);
    }
    std::string out;
    for (unsigned char b : raw)
        out += fmt::format("{:02x}", b);
    return out;
}

bool is_own_uri(std::string_view uri) {
    return uri.size() > kOrigin.size() && uri.starts_with(kOrigin) && uri[kOrigin.size()] == '/';
}

// ---- assets -------------------------------------------------------------

void finish_status(WebKitURISchemeRequest* req, guint status, const char* reason) {
    GInputStream* empty = g_memory_input_stream_new();
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(empty, 0);
    webkit_uri_scheme_response_set_status(resp, status, reason);
    webkit_uri_scheme_response_set_content_type(resp, "text/plain");
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(empty);
}

void serve_asset(WebKitURISchemeRequest* req, gpointer data) {
    auto* core = static_cast<Core*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(req);
    if (!uri || !is_own_uri(uri)) return finish_status(req, 404, "Not Found");
    std::string key = webkit_uri_scheme_request_get_path(req) ? webkit_uri_scheme_request_get_path(req) : "/";
    if (key.empty() || key == "/") key = "/index.html";
    const auto it = core->assets.find(key);
    if (it == core->assets.end()) return finish_status(req, 404, "Not Found");
    auto raw = asset_bytes(*it->second);
    if (!raw) {
        log_line(fmt::format("shell: cannot decompress asset {}", key));
        return finish_status(req, 500, "Internal Server Error");
    }
    const std::size_t out_size = raw->size();
    auto* held = new std::string(std::move(*raw));
    GBytes* bytes = g_bytes_new_with_free_func(
        held->data(), out_size, [](gpointer p) { delete static_cast<std::string*>(p); }, held);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(out_size));
    webkit_uri_scheme_response_set_status(resp, 200, "OK");
    const std::string type(content_type_for(key));
    webkit_uri_scheme_response_set_content_type(resp, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", core->config.csp.c_str());
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    webkit_uri_scheme_response_set_http_headers(resp, headers); // takes ownership
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// The icon group at every size, so the desktop picks the one it draws.
void set_window_icon(GtkWindow* window) {
    GList* list = nullptr;
    for (const auto& icon : window_icons()) {
        auto png = asset_bytes(icon);
        if (!png) continue;
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        if (!loader) continue;
        bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(), nullptr);
        ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
        if (GdkPixbuf* pb = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr)
            list = g_list_append(list, g_object_ref(pb));
        g_object_unref(loader);
    }
    if (list) gtk_window_set_icon_list(window, list);
    g_list_free_full(list, g_object_unref);
}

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

// ---- events and evaluation ------------------------------------------------

void call_page_function(Core* core, const char* body, GVariant* args,
                        std::function<void(Result<nlohmann::json>)> done) {
    if (!core->view) {
        if (args) g_variant_unref(g_variant_ref_sink(args));
        if (done) done(fail(CoreError::io("no page")));
        return;
    }
    auto* heap = done ? new std::function<void(Result<nlohmann::json>)>(std::move(done)) : nullptr;
    webkit_web_view_call_async_javascript_function(
        core->view, body, -1, args, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer p) {
            std::unique_ptr<std::function<void(Result<nlohmann::json>)>> cb(
                static_cast<std::function<void(Result<nlohmann::json>)>*>(p));
            GError* err = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
            if (!v) {
                const std::string text = gerror_text(err);
                if (cb) (*cb)(fail(CoreError::io(text)));
                return;
            }
            Result<nlohmann::json> out = nlohmann::json();
            if (!jsc_value_is_undefined(v)) {
                char* text = jsc_value_to_json(v, 0);
                if (text) {
                    auto parsed = json::parse(text);
                    out = parsed ? Result<nlohmann::json>(std::move(*parsed)) : fail(parsed.error());
                    g_free(text);
                }
            }
            g_object_unref(v);
            if (cb) (*cb)(std::move(out));
        },
        heap);
}

// ---- page messages ----------------------------------------------------------

void dispatch_to_handler(const std::shared_ptr<Core>& core, Command& c) {
    AppHandle h(core);
    dispatch_command(core->handler, h, c);
}

// Runs on the main thread once the start-up hook has returned successfully.
void become_ready(const std::shared_ptr<Core>& core) {
    core->ready = true;
    auto waiting = std::move(core->waiting_commands);
    core->waiting_commands.clear();
    for (auto& c : waiting)
        dispatch_to_handler(core, c);
}

void handle_page_message(Core* core, const std::shared_ptr<Core>& owner, const std::string& text, Responder respond) {
    auto msg = json::parse(text);
    if (!msg || !msg->is_object() || !msg->contains("kind") || !(*msg)["kind"].is_string())
        return respond.reject("malformed shell message");
    const std::string kind = (*msg)["kind"].get<std::string>();
    if (kind == "invoke") {
        const auto& cmd = (*msg)["cmd"];
        const auto& args_text = (*msg)["args"];
        if (!cmd.is_string() || !args_text.is_string()) return respond.reject("malformed shell message");
        Command c{cmd.get<std::string>(), nlohmann::json(), respond};
        auto args = json::parse(args_text.get<std::string>());
        if (!args)
            return respond.reject(fmt::format("invalid args for command `{}`: {}", c.name, args.error().display()));
        c.args = std::move(*args);
        if (!core->ready) {
            core->waiting_commands.push_back(std::move(c));
            return;
        }
        return dispatch_to_handler(owner, c);
    }
    // The page may use exactly the operations its context allows; every
    // other shell operation is refused.
    const auto& ops = core->config.page_operations;
    if (std::find(ops.begin(), ops.end(), kind) == ops.end())
        return respond.reject(fmt::format("{} not allowed", kind));
    if (!core->window) return respond.reject("the window is closed");
    if (kind == "minimize") {
        gtk_window_iconify(GTK_WINDOW(core->window));
    } else if (kind == "close") {
        respond.resolve(nullptr);
        gtk_window_close(GTK_WINDOW(core->window));
        return;
    } else if (kind == "drag") {
        GdkDisplay* display = gtk_widget_get_display(core->window);
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
        gint x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(GTK_WINDOW(core->window), 1, x, y, GDK_CURRENT_TIME);
    } else {
        return respond.reject(fmt::format("{} not allowed", kind));
    }
    respond.resolve(nullptr);
}

std::string str_of(JSCValue* v) {
    if (!v || !jsc_value_is_string(v)) return {};
    char* s = jsc_value_to_string(v);
    std::string out = s ? s : "";
    g_free(s);
    return out;
}

} // namespace

// ---- Responder ------------------------------------------------------------

struct Responder::State {
    std::string name;
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* ctx = nullptr;
    std::function<void(Answer)> sink; // a host without a page
    std::atomic<bool> done{false};

    void deliver(Answer answer) {
        bool expected = false;
        if (!done.compare_exchange_strong(expected, true)) return;
        if (sink) {
            sink(std::move(answer));
            return;
        }
        std::string envelope =
            answer ? "{\"ok\":" + *answer + "}" : json::dump(nlohmann::json{{"err", answer.error()}});
        WebKitScriptMessageReply* r = reply;
        JSCContext* c = ctx;
        reply = nullptr;
        ctx = nullptr;
        if (!r) return;
        post_main([r, c, envelope = std::move(envelope)] {
            JSCValue* v = jsc_value_new_string(c, envelope.c_str());
            webkit_script_message_reply_return_value(r, v);
            g_object_unref(v);
            webkit_script_message_reply_unref(r);
            g_object_unref(c);
        });
    }
    ~State() {
        if (!done.load()) deliver(std::unexpected(fmt::format("command {} ended without an answer", name)));
    }
};

Responder Responder::to(std::string name, std::function<void(Answer)> deliver) {
    auto st = std::make_shared<State>();
    st->name = std::move(name);
    st->sink = std::move(deliver);
    return Responder(std::move(st));
}

void Responder::resolve(nlohmann::json value) const { state_->deliver(json::dump(value)); }

void Responder::resolve_json_text(std::string json_text) const { state_->deliver(std::move(json_text)); }

void Responder::reject(std::string text) const { state_->deliver(std::unexpected(std::move(text))); }

void dispatch_command(const CommandHandler& handler, AppHandle& app, Command& command) {
    const bool handled = handler && handler(app, command);
    if (!handled && !command.respond.answered())
        command.respond.reject(fmt::format("Command {} not found", command.name));
}

bool Responder::answered() const { return state_->done.load(); }

// ---- WindowHandle -----------------------------------------------------------

Status WindowHandle::on_window(const char* what, std::function<void(void*)> fn) const {
    auto core = core_;
    return call_main<Status>(
        [core, what, fn = std::move(fn)]() -> Status {
            if (!core->window) return fail(CoreError::io(fmt::format("cannot {}: the window is closed", what)));
            fn(core->window);
            return {};
        },
        loop_ended());
}

Status WindowHandle::minimize() const {
    return on_window("minimize", [](void* w) { gtk_window_iconify(GTK_WINDOW(w)); });
}
Status WindowHandle::unminimize() const {
    return on_window("unminimize", [](void* w) { gtk_window_deiconify(GTK_WINDOW(w)); });
}
Status WindowHandle::show() const {
    return on_window("show", [](void* w) { gtk_widget_show(GTK_WIDGET(w)); });
}
Status WindowHandle::hide() const {
    return on_window("hide", [](void* w) { gtk_widget_hide(GTK_WIDGET(w)); });
}
Status WindowHandle::set_focus() const {
    return on_window("focus", [](void* w) { gtk_window_present(GTK_WINDOW(w)); });
}
Status WindowHandle::close() const {
    return on_window("close", [](void* w) { gtk_window_close(GTK_WINDOW(w)); });
}

// ---- AppHandle ----------------------------------------------------------------

AppHandle AppHandle::headless(std::shared_ptr<HeadlessDesktop> desktop) {
    auto core = std::make_shared<Core>();
    core->headless = std::move(desktop);
    return AppHandle(std::move(core));
}

bool AppHandle::on_main_thread() const {
    if (core_->headless) return core_->headless->on_main_thread();
    return is_main_thread();
}

void AppHandle::run_on_main(std::function<void()> fn) const {
    if (core_->headless) return core_->headless->run_on_main(std::move(fn));
    post_main(std::move(fn));
}

void AppHandle::emit(std::string_view event, const nlohmann::json& payload) const {
    emit_json_text(event, json::dump(payload));
}

void AppHandle::emit_json_text(std::string_view event, std::string payload_json) const {
    if (core_->headless) return core_->headless->emit(event, std::move(payload_json));
    auto core = core_;
    post_main([core, name = std::string(event), text = std::move(payload_json)] {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&b, "{sv}", "name", g_variant_new_string(name.c_str()));
        g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(text.c_str()));
        call_page_function(core.get(), "return window.__bmShellEmit ? window.__bmShellEmit(name, payload) : false;",
                           g_variant_builder_end(&b), nullptr);
    });
}

std::optional<WindowHandle> AppHandle::window(std::string_view label) const {
    if (core_->headless || label != core_->config.window.label) return std::nullopt;
    const bool alive = call_main<bool>([core = core_] { return core->window != nullptr; }, false);
    if (!alive) return std::nullopt;
    return WindowHandle(core_, std::string(label));
}

Result<std::filesystem::path> AppHandle::data_dir() const {
    if (core_->headless) return core_->headless->data_dir();
    // Settings, page storage, the log and the fingerprint snapshot live here:
    // only the player may enter it.
    auto dir = platform::data_dir();
    if (dir) platform::ensure_private_dir(*dir);
    return dir;
}

Result<nlohmann::json> AppHandle::evaluate(std::string body, std::chrono::milliseconds timeout) const {
    if (core_->headless) return fail(CoreError::io("no page"));
    if (is_main_thread()) return fail(CoreError::io("evaluate cannot wait on the main thread"));
    auto promise = std::make_shared<std::promise<Result<nlohmann::json>>>();
    auto fut = promise->get_future();
    post_main([core = core_, body = std::move(body), promise] {
        call_page_function(core.get(), body.c_str(), nullptr,
                           [promise](Result<nlohmann::json> r) { promise->set_value(std::move(r)); });
    });
    if (!wait_main(fut, timeout)) return fail(CoreError::io("page script timed out"));
    return fut.get();
}

Result<std::optional<std::filesystem::path>> AppHandle::pick_folder(std::string title) const {
    if (on_main_thread()) return fail(CoreError::io("the folder picker cannot wait on the main thread"));
    if (core_->headless) return core_->headless->pick_folder(title);
    using Out = Result<std::optional<std::filesystem::path>>;
    auto promise = std::make_shared<std::promise<Out>>();
    auto fut = promise->get_future();
    post_main([core = core_, title = std::move(title), promise] {
        GtkFileChooserNative* dlg =
            gtk_file_chooser_native_new(title.c_str(), core->window ? GTK_WINDOW(core->window) : nullptr,
                                        GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dlg), TRUE);
        auto* p = new std::shared_ptr<std::promise<Out>>(promise);
        g_signal_connect_data(
            dlg, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                auto* pp = static_cast<std::shared_ptr<std::promise<Out>>*>(data);
                std::optional<std::filesystem::path> chosen;
                if (response == GTK_RESPONSE_ACCEPT) {
                    if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                        chosen = std::filesystem::path(f);
                        g_free(f);
                    }
                }
                (*pp)->set_value(std::move(chosen));
                g_object_unref(d);
            }),
            p, [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<std::promise<Out>>*>(data); },
            GConnectFlags(0));
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dlg));
    });
    if (!wait_main(fut)) return fail(loop_ended().error());
    return fut.get();
}

namespace {
Status launch_uri(const std::string& uri) {
    return call_main<Status>(
        [uri]() -> Status {
            GError* err = nullptr;
            if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err))
                return fail(CoreError::io(gerror_text(err)));
            return {};
        },
        loop_ended());
}

// Marks that reorder how text is shown (U+061C, U+200E/F, U+202A-E,
// U+2066-9): a link carrying one can read as something it is not.
bool has_bidi_control(std::string_view s) {
    static constexpr std::string_view marks[] = {"\xD8\x9C",     "\xE2\x80\x8E", "\xE2\x80\x8F", "\xE2\x80\xAA",
                                                 "\xE2\x80\xAB", "\xE2\x80\xAC", "\xE2\x80\xAD", "\xE2\x80\xAE",
                                                 "\xE2\x81\xA6", "\xE2\x81\xA7", "\xE2\x81\xA8", "\xE2\x81\xA9"};
    for (auto m : marks)
        if (s.find(m) != std::string_view::npos) return true;
    return false;
}

// The host of "scheme://[userinfo@]host[:port]/...", or empty.
std::string_view url_host_part(std::string_view url) {
    const auto sep = url.find("://");
    if (sep == std::string_view::npos) return {};
    std::string_view authority = url.substr(sep + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.starts_with('[')) return authority.substr(0, authority.find(']') + 1);
    return authority.substr(0, authority.find(':'));
}
} // namespace

Status AppHandle::open_url(std::string_view url) const {
    const std::string u(url);
    char* scheme = g_uri_parse_scheme(u.c_str());
    const std::string s = scheme ? scheme : "";
    g_free(scheme);
    const bool web = g_ascii_strcasecmp(s.c_str(), "http") == 0 || g_ascii_strcasecmp(s.c_str(), "https") == 0;
    const bool clean = std::none_of(u.begin(), u.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }) &&
                       is_valid_utf8(u) && !has_bidi_control(u);
    if (!web || !clean || url_host_part(u).empty()) return fail(CoreError::io("only http(s) links can be opened"));
    if (core_->headless) return core_->headless->open(u);
    return launch_uri(u);
}

Status AppHandle::open_path(const std::filesystem::path& folder) const {
    std::error_code ec;
    if (!folder.is_absolute() || !std::filesystem::is_directory(folder, ec))
        return fail(CoreError::io(fmt::format("not a folder: {}", folder.string())));
    if (core_->headless) return core_->headless->open(folder.native());
    GError* err = nullptr;
    char* uri = g_filename_to_uri(folder.c_str(), nullptr, &err);
    if (!uri) return fail(CoreError::io(gerror_text(err)));
    const std::string u = uri;
    g_free(uri);
    return launch_uri(u);
}

void AppHandle::clipboard_text(std::function<void(std::optional<std::string>)> done) const {
    if (core_->headless) return core_->headless->clipboard_text(std::move(done));
    post_main([done = std::move(done)]() mutable {
        auto* heap = new std::function<void(std::optional<std::string>)>(std::move(done));
        gtk_clipboard_request_text(
            gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
            [](GtkClipboard*, const gchar* text, gpointer p) {
                std::unique_ptr<std::function<void(std::optional<std::string>)>> cb(
                    static_cast<std::function<void(std::optional<std::string>)>*>(p));
                (*cb)(text ? std::optional<std::string>(text) : std::nullopt);
            },
            heap);
    });
}

void AppHandle::set_clipboard_text(std::string text) const {
    if (core_->headless) return core_->headless->set_clipboard_text(std::move(text));
    post_main([text = std::move(text)] {
        gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(), static_cast<gint>(text.size()));
    });
}

void AppHandle::exit(int code) const {
    if (core_->headless) return core_->headless->exit(code);
    post_main([core = core_, code] {
        core->exit_code = code;
        if (core->loop) g_main_loop_quit(core->loop);
    });
}

void AppHandle::restart() const {
    if (core_->headless) return core_->headless->restart();
    post_main([core = core_] {
        auto exe = platform::executable_path();
        if (!exe) {
            log_line(fmt::format("restart: {}", exe.error().display()));
            return;
        }
        // The new process must find the guard free, or it would hand over to us.
        if (core->guard) core->guard->release();
        // Same program, same arguments, same environment; never through a shell.
        std::vector<std::string> args = own_arguments();
        args.insert(args.begin(), exe->string());
        std::vector<gchar*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        GError* err = nullptr;
        if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &err)) {
            log_line(fmt::format("restart: {}", gerror_text(err)));
            return;
        }
        core->exit_code = 0;
        if (core->loop) g_main_loop_quit(core->loop);
    });
}

void AppHandle::put_state(std::type_index t, std::shared_ptr<void> v) const {
    std::lock_guard lk(core_->state_mu);
    core_->states[t] = std::move(v);
}

std::shared_ptr<void> AppHandle::get_state(std::type_index t) const {
    std::lock_guard lk(core_->state_mu);
    auto it = core_->states.find(t);
    return it == core_->states.end() ? nullptr : it->second;
}

// ---- Builder --------------------------------------------------------------------

Builder::Builder() : core_(std::make_shared<Core>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

Builder& Builder::single_instance(SecondInstanceHook hook) {
    core_->on_second_instance = std::move(hook);
    const std::string id = g_get_prgname() ? g_get_prgname() : platform::kAppIdentifier;
    char* cwd = g_get_current_dir();
    auto outcome = InstanceGuard::acquire(id, own_arguments(), cwd ? cwd : "", std::chrono::seconds(10));
    g_free(cwd);
    using Kind = GuardOutcome::Kind;
    switch (outcome.kind) {
    case Kind::Primary:
        // Held all the same: a later launch ends rather than runs beside us.
        if (!outcome.reason.empty())
            app_log(fmt::format("single-instance: {} (later launches cannot hand over)", outcome.reason));
        core_->guard = std::move(outcome.guard);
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
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return;
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    platform::set_primary_screen_size(platform::ScreenSize{area.width * scale, area.height * scale});
}

Result<App> Builder::build(const ShellConfig& config) {
    auto core = core_;
    g_main_thread = std::this_thread::get_id();
    core->config = config;
    for (const auto& a : core->config.assets)
        core->assets.emplace(a.key, &a);
    if (!core->assets.contains("/" + config.window.url))
        return fail(CoreError::io(fmt::format("no asset for the start page {}", config.window.url)));

    if (!gtk_init_check(nullptr, nullptr)) return fail(CoreError::io("cannot open a display"));
    note_primary_screen_size();
    auto data = AppHandle(core).data_dir();
    if (!data) return fail(data.error());
    const auto profile = *data / "webview";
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
    const std::string allow = std::string(kOrigin) + "/*";
    const gchar* allow_list[] = {allow.c_str(), nullptr};
    auto key = new_bridge_key();
    if (!key) return fail(key.error());
    core->bridge_key = std::move(*key);
    const std::string script = bridge_script(core->bridge_key);
    WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kMessageHandler, nullptr);
    std::weak_ptr<Core> weak = core;
    g_signal_connect_data(
        ucm, "script-message-with-reply-received",
        G_CALLBACK(
            +[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer p) -> gboolean {
                auto owner = static_cast<std::weak_ptr<Core>*>(p)->lock();
                if (!owner) return FALSE;
                auto st = std::make_shared<Responder::State>();
                st->reply = webkit_script_message_reply_ref(reply);
                st->ctx = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
                Responder respond(st);
                // Messages count only from the application's own page, sent by
                // the injected script in its top frame: any frame can reach the
                // handler, only that script knows the key.
                const char* page = owner->view ? webkit_web_view_get_uri(owner->view) : nullptr;
                const std::string text = str_of(value);
                const auto m = json::parse(text);
                const bool from_bridge = m && m->is_object() && m->contains("key") && (*m)["key"].is_string() &&
                                         (*m)["key"].get<std::string>() == owner->bridge_key;
                if (!page || !is_own_uri(page) || !from_bridge) {
                    respond.reject("not allowed from this page");
                    return TRUE;
                }
                st->name = "?";
                if (m->contains("cmd") && (*m)["cmd"].is_string()) st->name = (*m)["cmd"].get<std::string>();
                handle_page_message(owner.get(), owner, text, respond);
                return TRUE;
            }),
        new std::weak_ptr<Core>(weak), [](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<Core>*>(p); },
        GConnectFlags(0));

    GtkWidget* view =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    g_object_unref(ctx); // the view keeps it
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
    webkit_settings_set_enable_developer_extras(settings, config.window.devtools);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);

    // The page's background from the first frame on, never a light blank
    // while the web process starts.
    GdkRGBA background;
    if (!gdk_rgba_parse(&background, config.window.background.c_str())) gdk_rgba_parse(&background, "#000000");
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    paint_background(win, background);
    gtk_window_set_title(GTK_WINDOW(win), config.window.title.c_str());
    gtk_window_set_decorated(GTK_WINDOW(win), config.window.decorations);
    gtk_window_set_resizable(GTK_WINDOW(win), config.window.resizable);
    gtk_window_set_default_size(GTK_WINDOW(win), config.window.width, config.window.height);
    gtk_widget_set_size_request(view, config.window.width, config.window.height);
    if (config.window.center) gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(win), view);
    g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                         auto* c = static_cast<Core*>(p);
                         c->window = nullptr;
                         c->view = nullptr;
                         if (c->loop) g_main_loop_quit(c->loop);
                     }),
                     core.get());
    set_window_icon(GTK_WINDOW(win));
    core->window = win;
    core->view = WEBKIT_WEB_VIEW(view);
    if (config.window.visible) {
        gtk_widget_show_all(win);
        if (config.window.focus) gtk_window_present(GTK_WINDOW(win));
    }

    if (core->guard) {
        // Acknowledged off the loop; the window comes back on it, whatever
        // it is busy with now.
        core->guard->listen([weak](std::vector<std::string> args, std::string cwd) {
            post_main([weak, args = std::move(args), cwd = std::move(cwd)]() mutable {
                auto owner = weak.lock();
                if (!owner || !owner->on_second_instance) return;
                AppHandle h(owner);
                owner->on_second_instance(h, std::move(args), std::move(cwd));
            });
        });
    }
    return App(core);
}

// ---- App --------------------------------------------------------------------------

int App::run() {
    auto core = core_;
    core->loop = g_main_loop_new(nullptr, FALSE);
    auto* start = new std::shared_ptr<Core>(core);
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer p) -> gboolean {
            auto c = *static_cast<std::shared_ptr<Core>*>(p);
            if (c->view) {
                const std::string uri = fmt::format("{}/{}", kOrigin, c->config.window.url);
                webkit_web_view_load_uri(c->view, uri.c_str());
            }
            if (!c->setup) {
                become_ready(c);
                return G_SOURCE_REMOVE;
            }
            // The hook may wait many seconds on the network: it runs beside
            // the loop, so the window can be moved, closed and painted, and a
            // second launch is answered meanwhile. Commands wait until it ends.
            try {
                std::thread([c] {
                    AppHandle h(c);
                    auto ok = c->setup(h);
                    post_main([c, ok = std::move(ok)] {
                        if (ok) return become_ready(c);
                        const auto line = fmt::format("Failed to setup app: {}", ok.error().display());
                        app_log(line);
                        if (c->setup_failed) c->setup_failed(line);
                        c->exit_code = 101;
                        if (c->loop) g_main_loop_quit(c->loop);
                    });
                }).detach();
            } catch (const std::system_error& e) {
                app_log(fmt::format("Failed to setup app: cannot start the start-up thread: {}", e.what()));
                c->exit_code = 101;
                g_main_loop_quit(c->loop);
            }
            return G_SOURCE_REMOVE;
        },
        start, [](gpointer p) { delete static_cast<std::shared_ptr<Core>*>(p); });
    g_loop_stopped = false;
    g_main_loop_run(core->loop);
    g_loop_stopped = true;
    // What is left is the ending process's own: a start from now on becomes
    // the launcher instead of handing over to a window that is gone.
    if (core->guard) core->guard->release();
    g_main_loop_unref(core->loop);
    core->loop = nullptr;
    if (core->window) gtk_widget_destroy(core->window);
    return core->exit_code;
}

// ---- assets ---------------------------------------------------------------------------

std::optional<std::string> asset_bytes(const Asset& asset) {
    std::string raw(asset.raw_size, '\0');
    std::size_t out_size = raw.size();
    if (BrotliDecoderDecompress(asset.size, asset.data, &out_size, reinterpret_cast<std::uint8_t*>(raw.data())) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        out_size != asset.raw_size)
        return std::nullopt;
    return raw;
}

// ---- content types --------------------------------------------------------------------

std::string_view content_type_for(std::string_view key) {
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        {".html", "text/html"},   {".js", "text/javascript"},    {".mjs", "text/javascript"},
        {".css", "text/css"},     {".json", "application/json"}, {".png", "image/png"},
        {".webp", "image/webp"},  {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},    {".svg", "image/svg+xml"},     {".ico", "image/x-icon"},
        {".otf", "font/otf"},     {".ttf", "font/ttf"},          {".woff", "font/woff"},
        {".woff2", "font/woff2"}, {".txt", "text/plain"},
    };
    const auto dot = key.rfind('.');
    const auto slash = key.rfind('/');
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
        std::string ext(key.substr(dot));
        for (auto& ch : ext)
            ch = static_cast<char>(g_ascii_tolower(ch));
        for (const auto& [e, t] : types)
            if (e == ext) return t;
    }
    return "application/octet-stream";
}

} // namespace bm::shell

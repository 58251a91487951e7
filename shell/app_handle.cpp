/*
 * Serves the shell's operations to any thread by running them on the GTK main thread, or by
 * forwarding them to a HeadlessDesktop when the handle was made headless. WindowHandle and
 * AppHandle share one Core through shared_ptr, and each posted lambda keeps its own copy of it.
 * Fire-and-forget work goes through post_main, while results come back through call_main.
 * Operations that wait for an asynchronous GTK or page answer (evaluate, pick_folder) hand a
 * shared promise to the posted lambda and block on its future, so they refuse to run on the main
 * thread. Links and folders are checked before the desktop's default handler gets them, and
 * x-www-browser is the fallback for web links.
 */
#include "shell/shell.hpp"

#include <algorithm>
#include <future>
#include <system_error>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/paths.hpp"
#include "services/log.hpp"
#include "shell/core.hpp"
#include "shell/main_loop.hpp"
#include "shell/page_channel.hpp"

namespace bm::shell {

// ---- WindowHandle -----------------------------------------------------------

Status WindowHandle::on_window(const char* what, std::function<void(void*)> fn) const {
    // The lambda takes its own reference to Core, so it stays valid however long the main thread
    // takes to reach it.
    auto core = core_;
    return call_main<Status>(
        [core, what, fn = std::move(fn)]() -> Status {
            // The window is checked when the lambda runs on the main thread, not when the request
            // is made. A window closed in between yields an error such as "cannot minimize: the
            // window is closed".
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
    // Closing goes through ask_close on Core rather than destroying the widget, and it only
    // happens while a window exists.
    return on_window("close", [core = core_](void*) { ask_close(*core); });
}

// ---- AppHandle ----------------------------------------------------------------

AppHandle AppHandle::headless(std::shared_ptr<HeadlessDesktop> desktop) {
    // A headless Core gets no window or loop; every AppHandle method below tests core_->headless
    // first and forwards to the desktop.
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

// The payload travels as JSON text and is parsed by the page, not here.
void AppHandle::emit_json_text(std::string_view event, std::string payload_json) const {
    if (core_->headless) return core_->headless->emit(event, std::move(payload_json));
    auto core = core_;
    // The event name is copied into a std::string because the view may not outlive this call,
    // while the lambda runs later.
    post_main([core, name = std::string(event), text = std::move(payload_json)] {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
        // The dictionary keys name and payload are the variable names the script body uses. When
        // the page has not defined __bmShellEmit, the script returns false and the event is
        // dropped.
        g_variant_builder_add(&b, "{sv}", "name", g_variant_new_string(name.c_str()));
        g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(text.c_str()));
        call_page_function(core.get(), "return window.__bmShellEmit ? window.__bmShellEmit(name, payload) : false;",
                           g_variant_builder_end(&b), nullptr);
    });
}

std::optional<WindowHandle> AppHandle::window(std::string_view label) const {
    // Only the configured window label exists, and a headless handle has no window at all.
    if (core_->headless || label != core_->config.window.label) return std::nullopt;
    // Liveness is read on the main thread; false is the result call_main is given for when that
    // cannot happen.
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

void AppHandle::open_page(std::filesystem::path data_dir) const {
    if (core_->headless) return;
    // make_page runs on the main thread with the data directory the caller chose; a headless
    // handle opens nothing.
    post_main([core = core_, dir = std::move(data_dir)] { make_page(core, dir); });
}

// Blocks the caller until the page's result arrives or `timeout` passes. The page result is
// delivered on the main thread, so waiting there is refused.
Result<nlohmann::json> AppHandle::evaluate(std::string body, std::chrono::milliseconds timeout) const {
    if (core_->headless) return fail(CoreError::io("no page"));
    if (is_main_thread()) return fail(CoreError::io("evaluate cannot wait on the main thread"));
    auto promise = std::make_shared<std::promise<Result<nlohmann::json>>>();
    auto fut = promise->get_future();
    post_main([core = core_, body = std::move(body), promise] {
        call_page_function(core.get(), body.c_str(), nullptr,
                           [promise](Result<nlohmann::json> r) { promise->set_value(std::move(r)); });
    });
    // After a timeout the callback may still fire later; the shared_ptr keeps the promise alive so
    // set_value still has a target.
    if (!wait_main(fut, timeout)) return fail(CoreError::io("page script timed out"));
    return fut.get();
}

Result<std::optional<std::filesystem::path>> AppHandle::pick_folder(std::string title) const {
    // on_main_thread uses the headless desktop's idea of the main thread, and this check comes
    // before the headless forward, so both modes refuse to block there.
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
        // A heap copy of the shared promise becomes the signal's user data; the closure's destroy
        // notify deletes it when the handler is disconnected.
        auto* p = new std::shared_ptr<std::promise<Out>>(promise);
        g_signal_connect_data(
            dlg, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                auto* pp = static_cast<std::shared_ptr<std::promise<Out>>*>(data);
                std::optional<std::filesystem::path> chosen;
                // Cancel or a closed dialog gives an empty optional: a successful "nothing
                // chosen", not an error.
                if (response == GTK_RESPONSE_ACCEPT) {
                    if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                        chosen = std::filesystem::path(f);
                        g_free(f);
                    }
                }
                (*pp)->set_value(std::move(chosen));
                // Drops the reference from gtk_file_chooser_native_new; when the dialog is
                // finalized, its handler goes and with it the heap copy of the promise.
                g_object_unref(d);
            }),
            p, [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<std::promise<Out>>*>(data); },
            GConnectFlags(0));
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dlg));
    });
    // This wait has no timeout because the user may take any time. A false result means the loop
    // ended before answering.
    if (!wait_main(fut)) return fail(loop_ended().error());
    return fut.get();
}

namespace {

// The browser Debian names as the x-www-browser alternative, for a desktop
// whose file associations know none (no desktop environment).
bool launch_system_browser(const std::string& uri) {
    // Returns the program's full path, allocated, or null when it is not on PATH.
    gchar* browser = g_find_program_in_path("x-www-browser");
    if (browser == nullptr) return false;
    gchar* argv[] = {browser, const_cast<gchar*>(uri.c_str()), nullptr};
    GError* err = nullptr;
    const bool started =
        g_spawn_async(nullptr, argv, nullptr, GSpawnFlags(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                      nullptr, nullptr, nullptr, &err);
    if (!started) log_line(fmt::format("shell: x-www-browser not started: {}", gerror_text(err)));
    g_free(browser);
    return started;
}

// The desktop's handler for `uri`. When the desktop has none, a web link
// goes to the system's browser, and a failure says that no program could
// open it (kNoOpener) with the system's words.
Status launch_uri(const std::string& uri, bool web_link) {
    return call_main<Status>(
        [uri, web_link]() -> Status {
            GError* err = nullptr;
            if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) return {};
            // Only "not supported" and "not found" count as a missing handler; any other failure
            // is returned with the system's message as is.
            const bool no_handler = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED) ||
                                    g_error_matches(err, G_IO_ERROR, G_IO_ERROR_NOT_FOUND);
            std::string text = gerror_text(err);
            if (!no_handler) return fail(CoreError::io(std::move(text)));
            // Folders never go to the browser. A browser that fails to start falls through to the
            // kNoOpener error.
            if (web_link && launch_system_browser(uri)) return {};
            log_line(fmt::format("shell: no program opens {}: {}", web_link ? "web links" : "folders", text));
            return fail(CoreError::io(fmt::format("{}: {}", kNoOpener, text)));
        },
        loop_ended());
}

// Marks that reorder how text is shown (U+061C, U+200E/F, U+202A-E,
// U+2066-9): a link carrying one can read as something it is not.
bool has_bidi_control(std::string_view s) {
    // Each entry is a complete UTF-8 sequence, so a plain substring search finds a mark wherever
    // it sits.
    static constexpr std::string_view marks[] = {"\xD8\x9C",     "\xE2\x80\x8E", "\xE2\x80\x8F", "\xE2\x80\xAA",
                                                 "\xE2\x80\xAB", "\xE2\x80\xAC", "\xE2\x80\xAD", "\xE2\x80\xAE",
                                                 "\xE2\x81\xA6", "\xE2\x81\xA7", "\xE2\x81\xA8", "\xE2\x81\xA9"};
    for (auto m : marks)
        if (s.find(m) != std::string_view::npos) return true;
    return false;
}

// The host a browser goes to for "http(s)://[userinfo@]host[:port]..."; the
// authority ends where the path, query or fragment starts, and a browser
// takes a backslash for a slash in web links.
std::string_view web_link_host(std::string_view url) {
    // Assumes "://" is present; open_url calls this only after is_web_link has passed, because
    // `||` stops early.
    std::string_view authority = url.substr(url.find("://") + 3);
    authority = authority.substr(0, authority.find_first_of("/?#\\"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // A bracketed address keeps its brackets and skips the port split, so "[::1]:8080" gives
    // "[::1]". With no ']', npos + 1 wraps to 0 and the host is empty, so the link is refused.
    if (authority.starts_with('[')) return authority.substr(0, authority.find(']') + 1);
    return authority.substr(0, authority.find(':'));
}

bool is_web_link(std::string_view url) {
    const auto scheme_is = [&](std::string_view prefix) {
        return url.size() >= prefix.size() && iequal_ascii(url.substr(0, prefix.size()), prefix);
    };
    return scheme_is("http://") || scheme_is("https://");
}
} // namespace

// Any web link with a host is opened as it is written (an international
// name, any port, any path); refused is only what cannot be shown for what
// it is: control characters, text-direction marks, invalid UTF-8.
Status AppHandle::open_url(std::string_view url) const {
    const std::string u(url);
    // Control bytes below 0x20 and DEL are refused here. Bytes of 0x80 and up are judged by
    // is_valid_utf8.
    const bool clean = std::none_of(u.begin(), u.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; }) &&
                       is_valid_utf8(u) && !has_bidi_control(u);
    // is_web_link must come first, because web_link_host relies on "://" being present.
    if (!is_web_link(u) || !clean || web_link_host(u).empty())
        return fail(CoreError::io("only http(s) links can be opened"));
    if (core_->headless) return core_->headless->open(u);
    return launch_uri(u, true);
}

Status AppHandle::open_path(const std::filesystem::path& folder) const {
    std::error_code ec;
    // Relative paths and non-directories are refused. The error_code absorbs filesystem errors, so
    // an unreadable path counts as "not a folder".
    if (!folder.is_absolute() || !std::filesystem::is_directory(folder, ec))
        return fail(CoreError::io(fmt::format("not a folder: {}", folder.string())));
    if (core_->headless) return core_->headless->open(folder.native());
    GError* err = nullptr;
    char* uri = g_filename_to_uri(folder.c_str(), nullptr, &err);
    if (!uri) return fail(CoreError::io(gerror_text(err)));
    const std::string u = uri;
    g_free(uri);
    return launch_uri(u, false);
}

void AppHandle::clipboard_text(std::function<void(std::optional<std::string>)> done) const {
    if (core_->headless) return core_->headless->clipboard_text(std::move(done));
    post_main([done = std::move(done)]() mutable {
        // GTK's C callback carries only a gpointer, so the std::function is moved onto the heap
        // for the round trip.
        auto* heap = new std::function<void(std::optional<std::string>)>(std::move(done));
        gtk_clipboard_request_text(
            gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
            [](GtkClipboard*, const gchar* text, gpointer p) {
                // The unique_ptr takes ownership so the callback is freed right after its single
                // call. A null text, meaning no text on the clipboard, becomes nullopt.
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
        // The explicit length copies the whole string, including any NUL inside it.
        gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(), static_cast<gint>(text.size()));
    });
}

void AppHandle::exit(int code) const {
    if (core_->headless) return core_->headless->exit(code);
    post_main([core = core_, code] {
        // The code is stored before quitting; with no loop yet, only the code is set.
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
        // The new process must not hand over to us: from now on we answer no
        // launch, and it takes the lock once we have ended. Should it not
        // start, we run on holding the lock: a later launch ends rather than
        // runs beside us.
        if (core->guard) core->guard->stop_listening();
        // Same program, same arguments, same environment; never through a shell.
        std::vector<std::string> args = own_arguments();
        // The executable's own path becomes argv[0], ahead of the arguments this process received.
        args.insert(args.begin(), exe->string());
        std::vector<gchar*> argv;
        argv.reserve(args.size() + 1);
        // a.data() is non-const since C++17, and `args` outlives the spawn, so the pointers stay
        // valid.
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        GError* err = nullptr;
        if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &err)) {
            log_line(fmt::format("restart: {}", gerror_text(err)));
            return;
        }
        // A restart ends this process with code 0 once the child has started.
        core->exit_code = 0;
        if (core->loop) g_main_loop_quit(core->loop);
    });
}

// Keeps one value per type, and a later put replaces the earlier one. The mutex lets any thread
// read or write.
void AppHandle::put_state(std::type_index t, std::shared_ptr<void> v) const {
    std::lock_guard lk(core_->state_mu);
    core_->states[t] = std::move(v);
}

std::shared_ptr<void> AppHandle::get_state(std::type_index t) const {
    std::lock_guard lk(core_->state_mu);
    auto it = core_->states.find(t);
    // An absent type yields null, not an error.
    return it == core_->states.end() ? nullptr : it->second;
}

} // namespace bm::shell

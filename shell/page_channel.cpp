/*
 * Carries commands from the page to the command handler and their answers back, and calls from the
 * shell into the page. A message reaches on_page_message, which takes references to the reply and
 * its JS context into a Responder::State, checks the page's address and the bridge key, and hands
 * the parsed object to handle_page_message. That routes "invoke" messages to the handler, or
 * queues them in waiting_commands until become_ready runs them in arrival order. It does window
 * operations itself. Each Responder copy shares one State: the first answer wins, and a State
 * dropped unanswered rejects. call_page_function keeps its callback on the heap until WebKit's
 * completion frees it.
 */
#include "shell/page_channel.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>

#include <fmt/format.h>
#include <sys/random.h>

#include "base/json.hpp"
#include "shell/bridge.hpp"
#include "shell/core.hpp"
#include "shell/main_loop.hpp"

namespace bm::shell {

// ---- Responder ------------------------------------------------------------

struct Responder::State {
    std::string name;
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* ctx = nullptr;
    std::function<void(Answer)> sink; // a host without a page
    // Set by the first deliver; every later answer, from any thread, is dropped.
    std::atomic<bool> done{false};

    void deliver(Answer answer) {
        bool expected = false;
        // The compare-exchange lets exactly one caller through even when threads answer at once.
        if (!done.compare_exchange_strong(expected, true)) return;
        if (sink) {
            sink(std::move(answer));
            return;
        }
        // An answer's text goes in unparsed: "5" becomes {"ok":5}; an error is dumped as
        // {"err":"..."}.
        std::string envelope =
            answer ? "{\"ok\":" + *answer + "}" : json::dump(nlohmann::json{{"err", answer.error()}});
        // The references move out of the state so that only the posted task releases them.
        WebKitScriptMessageReply* r = reply;
        JSCContext* c = ctx;
        reply = nullptr;
        ctx = nullptr;
        if (!r) return;
        // The reply and context are touched only on the main thread; this task drops the
        // references taken in on_page_message.
        post_main([r, c, envelope = std::move(envelope)] {
            JSCValue* v = jsc_value_new_string(c, envelope.c_str());
            webkit_script_message_reply_return_value(r, v);
            g_object_unref(v);
            webkit_script_message_reply_unref(r);
            g_object_unref(c);
        });
    }
    ~State() {
        // The page's promise still settles. The name is "?" for a message with no "cmd".
        if (!done.load()) deliver(std::unexpected(fmt::format("command {} ended without an answer", name)));
    }
};

// For a host without a page: answers go to `deliver`, never to WebKit.
Responder Responder::to(std::string name, std::function<void(Answer)> deliver) {
    auto st = std::make_shared<State>();
    st->name = std::move(name);
    st->sink = std::move(deliver);
    return Responder(std::move(st));
}

void Responder::resolve(const nlohmann::json& value) const { state_->deliver(json::dump(value)); }

void Responder::resolve_json_text(std::string json_text) const { state_->deliver(std::move(json_text)); }

void Responder::reject(std::string text) const { state_->deliver(std::unexpected(std::move(text))); }

void dispatch_command(const CommandHandler& handler, AppHandle& app, Command& command) {
    // An empty handler counts as not handling the command. A handler that declined but answered
    // anyway keeps its own answer.
    const bool handled = handler && handler(app, command);
    if (!handled && !command.respond.answered())
        command.respond.reject(fmt::format("Command {} not found", command.name));
}

bool Responder::answered() const { return state_->done.load(); }

// ---- messages from the page -------------------------------------------------

namespace {

// 128 random bits as hex: the injected script's proof of origin.
Result<std::string> new_bridge_key() {
    unsigned char raw[16] = {};
    std::size_t got = 0;
    while (got < sizeof raw) {
        // getrandom may return fewer bytes than asked; the loop fills the rest. EINTR is retried,
        // and a zero return is taken as EIO.
        const ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(CoreError::io_errno(n < 0 ? errno : EIO));
        got += static_cast<std::size_t>(n);
    }
    std::string out;
    // Two lowercase hex digits per byte: 16 bytes give 32 characters.
    for (unsigned char b : raw)
        out += fmt::format("{:02x}", b);
    return out;
}

void dispatch_to_handler(const std::shared_ptr<Core>& core, Command& c) {
    AppHandle h(core);
    dispatch_command(core->handler, h, c);
}

// A string member of the message, or none.
const std::string* string_member(const nlohmann::json& msg, const char* name) {
    const auto it = msg.find(name);
    // The pointer points into `msg` and is valid only while `msg` lives.
    return it != msg.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// `msg` is the message's object, parsed once when it came. A command's
// arguments are JSON text of their own inside it, so that arguments the
// shell cannot read are refused with their command's name.
void handle_page_message(Core* core, const std::shared_ptr<Core>& owner, const nlohmann::json& msg,
                         const Responder& respond) {
    const std::string* kind_member = string_member(msg, "kind");
    if (kind_member == nullptr) return respond.reject("malformed shell message");
    const std::string kind = *kind_member;
    if (kind == "invoke") {
        const std::string* cmd = string_member(msg, "cmd");
        const std::string* args_text = string_member(msg, "args");
        if (cmd == nullptr || args_text == nullptr) return respond.reject("malformed shell message");
        // The command holds a copy of `respond`, so answering through it answers this message.
        Command c{*cmd, nlohmann::json(), respond};
        auto args = json::parse(*args_text);
        if (!args)
            return respond.reject(fmt::format("invalid args for command `{}`: {}", c.name, args.error().display()));
        c.args = std::move(*args);
        // Before start-up has finished, the command waits with its Responder; become_ready
        // dispatches it later.
        if (!core->ready) {
            core->waiting_commands.push_back(std::move(c));
            return;
        }
        return dispatch_to_handler(owner, c);
    }
    // Answered at once: the page waits a turn of the shell's loop with it.
    if (kind == "turn") return respond.resolve(nullptr);
    // The page may use exactly the operations its context allows; every
    // other shell operation is refused.
    const auto& ops = core->config.page_operations;
    // The allow list is checked before the window, so a refused operation reads "not allowed" even
    // after the close.
    if (std::find(ops.begin(), ops.end(), kind) == ops.end())
        return respond.reject(fmt::format("{} not allowed", kind));
    if (!core->window) return respond.reject("the window is closed");
    if (kind == "minimize") {
        gtk_window_iconify(GTK_WINDOW(core->window));
    } else if (kind == "close") {
        // Answered before the close is asked, while the window still exists.
        respond.resolve(nullptr);
        ask_close(*core);
        return;
    } else if (kind == "drag") {
        GdkDisplay* display = gtk_widget_get_display(core->window);
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
        gint x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        // Starts a move with button 1 from the pointer's current position on the window's display.
        gtk_window_begin_move_drag(GTK_WINDOW(core->window), 1, x, y, GDK_CURRENT_TIME);
    } else {
        return respond.reject(fmt::format("{} not allowed", kind));
    }
    respond.resolve(nullptr);
}

std::string str_of(JSCValue* v) {
    // A value that is missing or not a string gives empty text, which fails to parse and is
    // refused below.
    if (!v || !jsc_value_is_string(v)) return {};
    char* s = jsc_value_to_string(v);
    std::string out = s ? s : "";
    g_free(s);
    return out;
}

// The message handler: a message counts only from the application's own
// page, sent by the injected script in its top frame (any frame can reach
// the handler, only that script knows the key).
gboolean on_page_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer p) {
    // `p` is the weak pointer owned by the signal connection; once Core is gone the message is
    // left to other handlers.
    auto owner = static_cast<std::weak_ptr<Core>*>(p)->lock();
    if (!owner) return FALSE;
    // The references are taken before any check, so every path, refusal included, answers through
    // the Responder.
    auto st = std::make_shared<Responder::State>();
    st->reply = webkit_script_message_reply_ref(reply);
    st->ctx = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    Responder respond(st);
    const char* page = owner->view ? webkit_web_view_get_uri(owner->view) : nullptr;
    auto msg = json::parse(str_of(value));
    const bool is_object = msg && msg->is_object();
    const std::string* key = is_object ? string_member(*msg, "key") : nullptr;
    const bool from_bridge = key != nullptr && *key == owner->bridge_key;
    // The three must all hold: a page with no address, a foreign address, or a missing or wrong
    // key is refused alike.
    if (!page || !is_own_uri(page) || !from_bridge) {
        respond.reject("not allowed from this page");
        return TRUE;
    }
    const std::string* cmd = string_member(*msg, "cmd");
    // Set only after the checks; it names the command in the destructor's rejection.
    st->name = cmd != nullptr ? *cmd : "?";
    handle_page_message(owner.get(), owner, *msg, respond);
    return TRUE;
}

} // namespace

void become_ready(const std::shared_ptr<Core>& core) {
    core->ready = true;
    // Moved out first: `ready` is already true, so commands arriving during dispatch go straight
    // to the handler. The clear leaves the moved-from vector empty.
    auto waiting = std::move(core->waiting_commands);
    core->waiting_commands.clear();
    for (auto& c : waiting)
        dispatch_to_handler(core, c);
}

Status make_bridge_key(Core& core) {
    auto key = new_bridge_key();
    if (!key) return fail(key.error());
    core.bridge_key = std::move(*key);
    return {};
}

void install_page_channel(WebKitUserContentManager* ucm, const std::shared_ptr<Core>& core) {
    // Injection is limited to pages under kOrigin.
    const std::string allow = fmt::format("{}/*", kOrigin);
    const gchar* allow_list[] = {allow.c_str(), nullptr};
    const std::string script = bridge_script(core->bridge_key);
    WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kMessageHandler, nullptr);
    // The weak pointer keeps Core from being held alive by the signal; the destroy notify frees it
    // when the handler is disconnected.
    g_signal_connect_data(
        ucm, "script-message-with-reply-received", G_CALLBACK(on_page_message), new std::weak_ptr<Core>(core),
        [](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<Core>*>(p); }, GConnectFlags(0));
}

// ---- calls into the page ----------------------------------------------------

void call_page_function(Core* core, const char* body, GVariant* args,
                        std::function<void(Result<nlohmann::json>)> done) {
    if (!core->view) {
        // Without a view the arguments are still sunk and released, and `done` is told there is no
        // page.
        if (args) g_variant_unref(g_variant_ref_sink(args));
        if (done) done(fail(CoreError::io("no page")));
        return;
    }
    // A null pointer when there is no callback; the completion checks before calling it.
    auto* heap = done ? new std::function<void(Result<nlohmann::json>)>(std::move(done)) : nullptr;
    webkit_web_view_call_async_javascript_function(
        core->view, body, -1, args, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer p) {
            // Owning the callback here frees it on every return path.
            std::unique_ptr<std::function<void(Result<nlohmann::json>)>> cb(
                static_cast<std::function<void(Result<nlohmann::json>)>*>(p));
            GError* err = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
            if (!v) {
                const std::string text = gerror_text(err);
                if (cb) (*cb)(fail(CoreError::io(text)));
                return;
            }
            // An undefined result, or one with no JSON form, reaches `done` as JSON null.
            Result<nlohmann::json> out = nlohmann::json();
            if (!jsc_value_is_undefined(v)) {
                char* text = jsc_value_to_json(v, 0);
                if (text) {
                    auto parsed = json::parse(text);
                    // Text that fails to parse reaches the callback as that parse error.
                    out = parsed ? Result<nlohmann::json>(std::move(*parsed)) : fail(parsed.error());
                    g_free(text);
                }
            }
            g_object_unref(v);
            if (cb) (*cb)(std::move(out));
        },
        heap);
}

} // namespace bm::shell

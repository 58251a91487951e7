// The page inside the real WebKitGTK window: policy, commands, events,
// navigation and the page's permissions.
#include <gtest/gtest.h>

#include <atomic>
#include <httplib.h>
#include <thread>
#include <vector>

#include <webkit2/webkit2.h>

#include "support/log_lines.hpp"
#include "support/shell_harness.hpp"

namespace bm {
namespace {

using nlohmann::json;
using test::eval;
using test::wait_page;

// A loopback server that counts every request it gets.
struct CountingServer {
    // Bound to a free loopback port in the constructor; hits is atomic because requests are
    // handled away from the test's thread, while the tests read it on their own.
    httplib::Server server;
    std::atomic<int> hits{0};
    int port = 0;
    std::thread thread;
    CountingServer() {
        // The ".*" pattern takes every path, and the count goes up before anything is sent back,
        // so any request that reaches the server at all is counted.
        server.Get(".*", [this](const httplib::Request&, httplib::Response& res) {
            ++hits;
            // With this header a cross-origin fetch that got here would succeed, so a "refused" in
            // the page can only come from the page's own policy.
            res.set_header("Access-Control-Allow-Origin", "*");
            res.set_content("hello", "text/plain");
        });
        // A port chosen by the system keeps cases running side by side from colliding; listening
        // then starts on the thread below.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        // Waits for the listener, so the page's requests are not raced against the server's start.
        test::wait_until([this] { return server.is_running(); });
    }
    ~CountingServer() {
        // The listening thread returns only after stop, so joining first would hang the
        // destructor.
        server.stop();
        thread.join();
    }
    // The trailing slash lets tests append a path such as "a.png" or "nav".
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
};

// The inline script sets inlineRan, which the policy expects never to run; the inline style and
// the data-drag-region bar are what the other checks look at; page.js is the external script that
// marks the page as loaded.
constexpr const char* kPage = R"HTML(<!doctype html><html><head><meta charset="utf-8">
<script>window.inlineRan = true;</script></head>
<body><p id="styled" style="color: rgb(1, 2, 3)">x</p><div id="bar" data-drag-region><button id="btn">b</button></div>
<script src="page.js"></script></body></html>)HTML";

// ready() waits on this flag, so a page whose script was refused or not served never counts as
// loaded.
constexpr const char* kScript = R"(window.externalRan = true;)";

class Webview : public ::testing::Test {
  protected:
    // Each case gets its own private folders and serves only these two keys unless it adds more.
    void SetUp() override {
        test::use_private_dirs(dir);
        assets.add("/index.html", kPage).add("/page.js", kScript);
    }
    // Returns the shell's exit code, which the close tests compare with 0.
    int run(std::function<void(shell::AppHandle&)> body) {
        return test::run_shell(builder, test::test_config(assets.span()), std::move(body));
    }
    // A web process started beside seven others on a loaded machine has been
    // seen to need more than 20 s for its first page.
    void ready(shell::AppHandle& app) {
        // Both conditions are needed: readyState alone could be complete with page.js refused or
        // missing.
        ASSERT_TRUE(wait_page(app, "return document.readyState === 'complete' && !!window.externalRan;",
                              std::chrono::seconds(60)));
    }
    test::TempDir dir;
    test::AssetTable assets;
    shell::Builder builder;
};

TEST_F(Webview, PolicyBlocksInlineScriptAndOtherOriginsButAllowsInlineStyle) {
    CountingServer server;
    run([&](shell::AppHandle& app) {
        ready(app);
        // Still undefined while externalRan is set: only the inline script was blocked.
        EXPECT_EQ(eval(app, "return window.inlineRan === undefined;"), true);
        // The inline style attribute is applied exactly, so styles are not caught by the script
        // rule.
        EXPECT_EQ(eval(app, "return getComputedStyle(document.getElementById('styled')).color;"), "rgb(1, 2, 3)");
        // The fetch either throws, giving "refused", or resolves, giving "fetched".
        const json fetched =
            eval(app, "try { await fetch('" + server.url() + "'); return 'fetched'; } catch (e) { return 'refused'; }");
        EXPECT_EQ(fetched, "refused");
        // A picture from any host but the chat platform's is refused too.
        const json img = eval(app, "return await new Promise((ok) => { const i = new Image(); i.onload = () => "
                                   "ok('loaded'); i.onerror = () => ok('refused'); i.src = '" +
                                       server.url() + "a.png'; });");
        EXPECT_EQ(img, "refused");
        // Zero hits shows neither request left the page, not merely that the answers were hidden
        // from it.
        EXPECT_EQ(server.hits.load(), 0);
    });
}

TEST_F(Webview, ServesKnownKeysAnd404ForOthers) {
    run([&](shell::AppHandle& app) {
        ready(app);
        // %s is replaced by each row's key; the promise settles on whichever of load or error
        // fires.
        const char* probe = "return await new Promise((ok) => { const s = document.createElement('script'); "
                            "s.onload = () => ok('loaded'); s.onerror = () => ok('failed'); s.src = '%s'; "
                            "document.body.appendChild(s); });";
        struct Row {
            const char* key;
            const char* outcome;
        } rows[] = {
            {"/page.js", "loaded"}, {"/missing.js", "failed"}, {"/../page.js", "loaded"}, {"/PAGE.JS", "failed"}};
        for (const auto& r : rows) {
            // 512 bytes holds the probe text plus any of these keys; snprintf would cut a longer
            // one short.
            char body[512];
            std::snprintf(body, sizeof body, probe, r.key);
            EXPECT_EQ(eval(app, body), r.outcome) << r.key;
        }
    });
}

TEST_F(Webview, CommandsResolveAndRejectWithTheExactTexts) {
    // Returning true claims a command; false leaves it to the shell, which rejects with "Command
    // <name> not found".
    builder.invoke_handler([](shell::AppHandle&, shell::Command& c) {
        if (c.name == "echo") {
            // Answered later, from another thread.
            std::thread([r = c.respond, args = c.args] { r.resolve(args); }).detach();
            return true;
        }
        if (c.name == "busy") {
            c.respond.reject("BUSY");
            return true;
        }
        // Claimed and never answered: the page is expected to get the "ended without an answer"
        // rejection rather than wait forever.
        if (c.name == "drop") return true; // never answers
        return false;
    });
    run([&](shell::AppHandle& app) {
        ready(app);
        // Quotes, non-ASCII text, null and a nested array show the args come back as the same
        // JSON, not just similar text.
        const json args = {{"a", 1}, {"s", "说 \"hi\""}, {"n", nullptr}, {"l", {1, 2}}};
        EXPECT_EQ(eval(app, "return await brightmere.invoke('echo', " + args.dump() + ");"), args);
        // A call with no args arrives as an empty object.
        EXPECT_EQ(eval(app, "return await brightmere.invoke('echo');"), json::object());
        // The catch returns e itself, so each rejection is compared as the plain string the shell
        // gave.
        const char* reject = "try { await brightmere.invoke('%s'); return 'resolved'; } catch (e) { return e; }";
        struct Row {
            const char* name;
            const char* text;
        } rows[] = {
            {"busy", "BUSY"},
            {"nope", "Command nope not found"},
            {"Echo", "Command Echo not found"},
            {"echo ", "Command echo  not found"},
            {"drop", "command drop ended without an answer"},
        };
        // Names match exactly: "Echo" and "echo " are not echo, and the trailing space survives
        // into the message as two spaces.
        for (const auto& r : rows) {
            char body[256];
            std::snprintf(body, sizeof body, reject, r.name);
            EXPECT_EQ(eval(app, body), r.text) << r.name;
        }
    });
}

TEST_F(Webview, EventPayloadArrivesIntactAsData) {
    run([&](shell::AppHandle& app) {
        ready(app);
        // The listen promise is awaited, so the listener is in place before the emit below.
        eval(app, "window.got = []; await brightmere.listen('dl-progress', (e) => window.got.push(e.payload)); "
                  "return true;");
        // Each value is one that would break a payload spliced into script text: quotes, a closing
        // script tag, U+2028/U+2029 and backslashes.
        const json payload = {{"quote", "say \"hi\" and 'bye'"},
                              {"tag", "</script><script>window.pwned = 1;</script>"},
                              {"sep", "a\u2028b\u2029c"},
                              {"back", "C:\\Games\\Calderine-CN"},
                              {"n", 3}};
        // Emitted from another thread, which is joined so the emit has returned before the page is
        // asked.
        std::thread([app, payload] { app.emit("dl-progress", payload); }).join();
        // A different event name must not reach this listener, so got has exactly one entry.
        app.emit("other-event", json("not for this listener"));
        ASSERT_TRUE(wait_page(app, "return window.got.length === 1;"));
        EXPECT_EQ(eval(app, "return window.got[0];"), payload);
        // pwned staying undefined shows the tag text was never run as script.
        EXPECT_EQ(eval(app, "return window.pwned === undefined;"), true);
    });
}

TEST_F(Webview, NavigationAwayAndNewWindowsAreRefused) {
    CountingServer server;
    run([&](shell::AppHandle& app) {
        ready(app);
        // Both the new window and the navigation are refused; the return comes back before either
        // would settle.
        eval(app, "window.open('" + server.url() + "w'); location.href = '" + server.url() + "nav'; return true;");
        // A later round trip through the page proves it is still ours.
        EXPECT_TRUE(wait_page(app, "return location.href === 'brightmere://localhost/index.html' && "
                                   "!!window.externalRan;"));
        // Expected to time out: 1.5 s with no request at all reaching the server.
        EXPECT_FALSE(test::wait_until([&] { return server.hits.load() > 0; }, std::chrono::milliseconds(1500)));
    });
}

TEST_F(Webview, PageGetsOnlyItsAllowedShellOperations) {
    auto config = test::test_config(assets.span());
    // Only minimize is allowed here; close is left out on purpose.
    config.page_operations = {"minimize"};
    test::run_shell(builder, config, [&](shell::AppHandle& app) {
        ready(app);
        // An allowed operation resolves with null.
        EXPECT_EQ(eval(app, "return await brightmere.window.minimize();"), nullptr);
        const char* through_bridge = "try { await brightmere.window.%s(); return 'done'; } catch (e) { return e; }";
        for (const char* op : {"close"}) {
            char body[256];
            std::snprintf(body, sizeof body, through_bridge, op);
            // The refusal text is the operation's name followed by " not allowed".
            EXPECT_EQ(eval(app, body), std::string(op) + " not allowed") << op;
        }
        // Posting to the handler directly is not the bridge: refused whatever it asks.
        for (const char* kind : {"open_url", "pick_folder", "minimize"}) {
            char body[512];
            std::snprintf(body, sizeof body,
                          "return await window.webkit.messageHandlers.bm.postMessage(JSON.stringify({kind: '%s'}));",
                          kind);
            // The handler's raw reply is the JSON text itself, compared as a string.
            EXPECT_EQ(eval(app, body), "{\"err\":\"not allowed from this page\"}") << kind;
        }
        // All four functions still exist, so the refusals above come from the call, not from a
        // missing function.
        EXPECT_EQ(eval(app, "return typeof brightmere.invoke + typeof brightmere.listen + "
                            "typeof brightmere.window.minimize + typeof brightmere.window.close;"),
                  "functionfunctionfunctionfunction");
    });
}

// The page has no frames: a frame's document never loads, and a message
// that did not come through the page's own bridge (such as one from a frame
// the page made itself) never reaches the commands.
TEST_F(Webview, FramesNeitherLoadNorReachTheCommands) {
    // The frame's files are served, so a frame that never runs is the shell's refusal and not a
    // 404.
    assets.add("/frame.html", R"(<!doctype html><html><body><script src="frame.js"></script></body></html>)")
        .add("/frame.js", "parent.frameRan = true;");
    std::atomic<int> echoes{0};
    builder.invoke_handler([&](shell::AppHandle&, shell::Command& c) {
        if (c.name != "echo") return false;
        ++echoes;
        c.respond.resolve("echoed");
        return true;
    });
    run([&](shell::AppHandle& app) {
        ready(app);
        eval(app, "const f = document.createElement('iframe'); f.src = 'frame.html'; document.body.appendChild(f); "
                  "return true;");
        // The refusal is seen in the shell's log, not through the page.
        EXPECT_TRUE(test::wait_until([] { return !test::logged_lines_with("shell: refused a frame").empty(); }));
        EXPECT_EQ(eval(app, "return window.frameRan === undefined;"), true);

        // %s picks whose message handler is posted to: a frame the page made itself, or the page's
        // own window without the bridge.
        const char* post = "const f = document.createElement('iframe'); document.body.appendChild(f); "
                           "const target = %s; try { return await target.webkit.messageHandlers.bm.postMessage("
                           "JSON.stringify({kind: 'invoke', cmd: 'echo', args: '{}'})); } catch (e) { return "
                           "'threw: ' + e; }";
        for (const char* target : {"f.contentWindow", "window"}) {
            char body[512];
            std::snprintf(body, sizeof body, post, target);
            EXPECT_EQ(eval(app, body), "{\"err\":\"not allowed from this page\"}") << target;
        }
        // Neither post ran the command; the bridge call below still does, which shows the handler
        // works.
        EXPECT_EQ(echoes.load(), 0);
        EXPECT_EQ(eval(app, "return await brightmere.invoke('echo');"), "echoed");
        EXPECT_EQ(echoes.load(), 1);
    });
}

TEST_F(Webview, SetupRunsBeforeThePageAndItsStateReachesCommands) {
    struct Marker {
        std::string text;
    };
    // Both are atomics because setup and commands may run on other threads than the test's.
    std::atomic<bool> setup_done{false};
    std::atomic<int> commands_before_setup{0};
    builder
        .setup([&](shell::AppHandle& app) -> Status {
            // manage registers the shared state that app.state<Marker>() finds later from
            // commands.
            app.manage(std::make_shared<Marker>(Marker{"from setup"}));
            setup_done = true;
            return {};
        })
        .invoke_handler([&](shell::AppHandle& app, shell::Command& c) {
            // Any command seen before setup finishes is counted; the check after run expects none.
            if (!setup_done) ++commands_before_setup;
            if (c.name != "marker") return false;
            auto m = app.state<Marker>();
            // A missing Marker answers null, so a command run too early would not answer "from
            // setup".
            c.respond.resolve(m ? json(m->text) : json(nullptr));
            return true;
        });
    run([&](shell::AppHandle& app) {
        ready(app);
        EXPECT_EQ(eval(app, "return await brightmere.invoke('marker');"), "from setup");
    });
    EXPECT_EQ(commands_before_setup.load(), 0);
}

// A start-up hook that waits on the network leaves the window live: the page
// loads and the window's own operations answer, while commands wait for the
// state the hook registers and are answered once it has.
TEST_F(Webview, WindowAnswersWhileSetupStillRuns) {
    struct Marker {
        std::string text;
    };
    test::StuckSetup stuck;
    std::atomic<int> commands_before_setup{0};
    std::atomic<bool> setup_done{false};
    builder
        .setup([&, inner = stuck.hook()](shell::AppHandle& app) -> Status {
            auto ok = inner(app);
            app.manage(std::make_shared<Marker>(Marker{"from setup"}));
            setup_done = true;
            return ok;
        })
        .invoke_handler([&](shell::AppHandle& app, shell::Command& c) {
            if (!setup_done) ++commands_before_setup;
            auto m = app.state<Marker>();
            c.respond.resolve(m ? json(m->text) : json(nullptr));
            return true;
        });
    run([&](shell::AppHandle& app) {
        // Waits until the hook is blocked, so the page loads while setup is still running.
        EXPECT_TRUE(test::wait_until([&] { return stuck.running(); }));
        ready(app);
        eval(app, "window.answer = 'waiting'; brightmere.invoke('marker').then((v) => { window.answer = v; }); "
                  "return true;");
        // A window operation answers even with setup blocked.
        EXPECT_EQ(eval(app, "return await brightmere.window.minimize();"), nullptr);
        // The command is still held: the then callback has not run.
        EXPECT_EQ(eval(app, "return window.answer;"), "waiting");
        EXPECT_TRUE(stuck.running());
        stuck.release();
        // Once released, the held command gets the state setup registered.
        EXPECT_TRUE(wait_page(app, "return window.answer === 'from setup';"));
    });
    EXPECT_EQ(commands_before_setup.load(), 0);
}

TEST_F(Webview, CloseFromThePageWhileSetupStillRunsEndsTheLoop) {
    test::StuckSetup stuck;
    builder.setup(stuck.hook());
    std::atomic<bool> closed{false};
    const int code = run([&](shell::AppHandle& app) {
        EXPECT_TRUE(test::wait_until([&] { return stuck.running(); }));
        ready(app);
        eval(app, "brightmere.window.close(); return true;");
        // The window named "main" disappears once the close has gone through.
        closed = test::wait_until([&] { return !app.window("main").has_value(); });
    });
    // Read before release, this shows the close happened while setup was still blocked; releasing
    // after run lets the hook finish.
    const bool was_running = stuck.running();
    stuck.release();
    EXPECT_TRUE(closed.load());
    EXPECT_TRUE(was_running);
    EXPECT_EQ(code, 0);
}

TEST_F(Webview, FailingSetupStopsTheProgram) {
    // fail wraps the error; its display text is "io: disk on fire", as the check below expects.
    builder.setup([](shell::AppHandle&) -> Status { return fail(CoreError::io("disk on fire")); });
    // Building succeeds; a failing setup shows only when the program runs.
    auto app = builder.build(test::test_config(assets.span()));
    ASSERT_TRUE(app.has_value());
    ::testing::internal::CaptureStderr();
    const int code = app->run();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(code, 0);
    // The message is the error's display text after "Failed to setup app: ".
    EXPECT_NE(err.find("Failed to setup app: io: disk on fire"), std::string::npos) << err;
}

// A release build offers no browser menu (back, reload, inspect): a right
// click on the page shows none, one in a text field only its editing actions.
TEST_F(Webview, ContextMenuKeepsOnlyTheEditingActions) {
    using Menu = std::vector<int>;
    // Stays empty if ask_main gets no answer from the loop thread.
    std::optional<std::vector<Menu>> shown;
    run([&](shell::AppHandle& app) {
        ready(app);
        shown = test::ask_main<std::vector<Menu>>(app, [] {
            // The window holding the view (GTK keeps toplevels of its own too).
            GtkWidget* view = nullptr;
            GList* tops = gtk_window_list_toplevels();
            // Stops at the first toplevel whose child is a web view, skipping windows GTK keeps
            // for itself.
            for (GList* it = tops; it != nullptr && view == nullptr; it = it->next) {
                GtkWidget* child = GTK_IS_BIN(it->data) ? gtk_bin_get_child(GTK_BIN(it->data)) : nullptr;
                if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) view = child;
            }
            g_list_free(tops);
            std::vector<Menu> out;
            // The first menu is one for the page itself, the second one for a text field, each
            // with browser actions mixed in.
            const std::vector<Menu> offered = {
                {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
                 WEBKIT_CONTEXT_MENU_ACTION_RELOAD, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT},
                {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE,
                 WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, WEBKIT_CONTEXT_MENU_ACTION_RELOAD,
                 WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT},
            };
            // With no view the list stays empty, so the comparison below fails.
            if (view == nullptr) return out;
            for (const auto& actions : offered) {
                WebKitContextMenu* menu = webkit_context_menu_new();
                for (int a : actions)
                    webkit_context_menu_append(
                        menu, webkit_context_menu_item_new_from_stock_action(static_cast<WebKitContextMenuAction>(a)));
                gboolean suppressed = FALSE;
                // Emitted as WebKit would, with no event or hit test; suppressed set to TRUE means
                // a handler swallowed the menu whole.
                g_signal_emit_by_name(view, "context-menu", menu, nullptr, nullptr, &suppressed);
                Menu left;
                // A suppressed menu is recorded as empty, the same as one with every item removed.
                if (!suppressed)
                    for (GList* it = webkit_context_menu_get_items(menu); it != nullptr; it = it->next)
                        left.push_back(webkit_context_menu_item_get_stock_action(WEBKIT_CONTEXT_MENU_ITEM(it->data)));
                out.push_back(left);
                g_object_unref(menu);
            }
            return out;
        });
    });
    ASSERT_TRUE(shown.has_value());
    // The page menu ends empty; the text field keeps cut, copy, paste and select-all in that
    // order, losing reload and inspect.
    EXPECT_EQ(*shown, (std::vector<Menu>{{},
                                         {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY,
                                          WEBKIT_CONTEXT_MENU_ACTION_PASTE, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL}}));
}

TEST_F(Webview, CloseFromThePageEndsTheLoop) {
    std::atomic<bool> closed{false};
    const int code = run([&](shell::AppHandle& app) {
        ready(app);
        eval(app, "brightmere.window.close(); return true;");
        closed = test::wait_until([&] { return !app.window("main").has_value(); });
    });
    EXPECT_TRUE(closed.load());
    // A close from the page ends the loop normally, with exit code 0.
    EXPECT_EQ(code, 0);
}

} // namespace
} // namespace bm

/*
 * Reads JSON command lines from stdin on a thread of its own and writes one JSON answer line per
 * command to stdout, starting with a ready line that carries the process id. "eval" hands the body
 * to the app's evaluate with a 30-second limit. "shot" posts work to the main thread through
 * run_on_main, which finds a top-level window holding a web view and writes its visible region as
 * PNG, passing the result back through a shared promise. Every write to stdout goes through one
 * mutex, so answer lines never interleave.
 */
#include "driven/page_driver.hpp"

#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/json.hpp"
#include "platform/process_id.hpp"
#include "shell/line_head.hpp"

namespace bm::shell {
namespace {

std::mutex g_out;

// Each answer is one dumped JSON value plus a newline, flushed at once, so the reading test sees
// it as soon as it is written rather than when the stdio buffer fills.
void answer(const nlohmann::json& line) {
    const std::string text = json::dump(line) + "\n";
    std::lock_guard lk(g_out);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Returns the first top-level window whose single child is a WebKit view, or null. It is called
// only inside the main-thread closure of snapshot, where GTK calls belong.
WebKitWebView* find_view() {
    WebKitWebView* found = nullptr;
    GList* tops = gtk_window_list_toplevels();
    for (GList* it = tops; it && !found; it = it->next) {
        GtkWidget* child = GTK_IS_BIN(it->data) ? gtk_bin_get_child(GTK_BIN(it->data)) : nullptr;
        if (child && WEBKIT_IS_WEB_VIEW(child)) found = WEBKIT_WEB_VIEW(child);
    }
    g_list_free(tops);
    return found;
}

// The visible page as PNG; the error text, or empty on success.
std::string snapshot(AppHandle& app, const std::string& path) {
    // The promise is shared because the main-thread closure and the WebKit callback can outlive
    // this call when the wait below times out; the last of them to finish releases it.
    auto done = std::make_shared<std::promise<std::string>>();
    auto result = done->get_future();
    app.run_on_main([done, path] {
        WebKitWebView* view = find_view();
        if (!view) return done->set_value("no window");
        struct Job {
            std::shared_ptr<std::promise<std::string>> done;
            std::string path;
        };
        // Job travels through the gpointer user data; the callback takes it back into a
        // unique_ptr, so it is freed on every path, including the error return.
        webkit_web_view_get_snapshot(
            view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            [](GObject* src, GAsyncResult* res, gpointer p) {
                std::unique_ptr<Job> job(static_cast<Job*>(p));
                GError* err = nullptr;
                cairo_surface_t* shot = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &err);
                if (!shot) {
                    job->done->set_value(err && err->message ? err->message : "no snapshot");
                    if (err) g_error_free(err);
                    return;
                }
                const auto status = cairo_surface_write_to_png(shot, job->path.c_str());
                cairo_surface_destroy(shot);
                job->done->set_value(status == CAIRO_STATUS_SUCCESS ? "" : cairo_status_to_string(status));
            },
            new Job{done, path});
    });
    // After 20 seconds the caller answers with a timeout; a snapshot finishing later still sets
    // the shared promise, which nobody reads.
    if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return "snapshot timed out";
    return result.get();
}

void run(AppHandle app) {
    answer({{"ready", true}, {"pid", platform::current_process_id()}});
    std::string line;
    while (std::getline(std::cin, line)) {
        const auto msg = json::parse(line);
        // A line that doesn't parse, isn't an object or has no "id" is still answered. The id is
        // taken from the raw text with read_line_head, so the test can tie the failure to its
        // command.
        if (!msg || !msg->is_object() || !msg->contains("id")) {
            answer({{"id", read_line_head(line).id}, {"ok", false}, {"error", "not a command line"}});
            continue;
        }
        const auto id = (*msg)["id"];
        const std::string cmd = msg->value("cmd", "");
        // A missing "cmd" gives an empty string, and missing or mistyped args fail the checks
        // below. For example {"id":3,"cmd":"eval"} with no body is answered "unknown command
        // eval".
        const auto args = msg->value("args", nlohmann::json::object());
        if (cmd == "eval" && args.contains("body") && args["body"].is_string()) {
            auto v = app.evaluate(args["body"].get<std::string>(), std::chrono::seconds(30));
            if (v)
                answer({{"id", id}, {"ok", true}, {"value", *v}});
            else
                answer({{"id", id}, {"ok", false}, {"error", v.error().display()}});
        } else if (cmd == "shot" && args.contains("path") && args["path"].is_string()) {
            const auto err = snapshot(app, args["path"].get<std::string>());
            if (err.empty())
                answer({{"id", id}, {"ok", true}, {"value", nullptr}});
            else
                answer({{"id", id}, {"ok", false}, {"error", err}});
        } else {
            answer({{"id", id}, {"ok", false}, {"error", "unknown command " + cmd}});
        }
    }
}

} // namespace

// Nothing joins the detached thread; it owns the moved AppHandle and ends when getline reaches the
// end of stdin.
void start_page_driver(AppHandle app) { std::thread(run, std::move(app)).detach(); }

} // namespace bm::shell

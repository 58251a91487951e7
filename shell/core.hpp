#pragma once
// The state behind every handle of one shell, for the shell's own files.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/config.hpp"
#include "shell/instance_guard.hpp"
#include "shell/shell.hpp"

namespace bm::shell {

struct Core {
    ShellConfig config;
    std::unordered_map<std::string_view, const Asset*> assets;
    CommandHandler handler;
    SetupHook setup;
    std::function<void(const std::string&)> setup_failed;
    SecondInstanceHook on_second_instance;
    // Main thread only. Held until the page's processes and every job have
    // ended (see App::run).
    std::unique_ptr<InstanceGuard> guard;
    // How long a later launch waits for its answer (every launch of this
    // launcher waits as long as this one did).
    std::chrono::milliseconds launch_wait{0};
    std::string bridge_key; // known only to the injected script (see bridge.hpp)

    GMainLoop* loop = nullptr;
    GtkWidget* window = nullptr; // the one window, labelled config.window.label
    WebKitWebView* view = nullptr;
    // Main thread only. Set once the window's close is asked: GTK closes it a
    // turn later, and a launch coming to the loop meanwhile is not taken.
    bool close_asked = false;
    // Main thread only. The presses, releases and keys the page's view has
    // been given, less those found never to reach the page: a later launch
    // is taken once the page has had them all.
    std::uint64_t input_given = 0;
    int exit_code = 0;

    std::mutex state_mu;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states;

    std::shared_ptr<HeadlessDesktop> headless; // set for a handle without a window
    // Main thread only. The page is made once the data folder that keeps its
    // storage is known.
    bool page_opened = false;
    // Main thread only. Until the start-up hook has returned, commands wait
    // here, so none runs before the state it needs is registered.
    bool ready = false;
    std::vector<Command> waiting_commands;
};

// Makes the page in the window with its storage under `data_dir`/webview
// and loads it; once only. Main thread.
void make_page(const std::shared_ptr<Core>& core, const std::filesystem::path& data_dir);

// Asks the window to close, as a desktop's close button does (GTK closes it
// a turn later). Main thread.
void ask_close(Core& core);

// A URI of the application's own origin.
inline bool is_own_uri(std::string_view uri) {
    return uri.size() > kOrigin.size() && uri.starts_with(kOrigin) && uri[kOrigin.size()] == '/';
}

} // namespace bm::shell

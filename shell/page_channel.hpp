#pragma once
// The channel between the shell and its page, for the shell's own files:
// commands in through the injected script's message handler, answers back
// through their Responder, events and scripts out as page function calls.

#include <functional>
#include <memory>

#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "base/error.hpp"

namespace bm::shell {

struct Core;

// The bridge's fresh key (see bridge.hpp), made once the window exists and
// before the page does.
Status make_bridge_key(Core& core);

// Injects the bridge script (with the key) into the application's top frame
// and takes the messages it posts: the page's commands go to the command
// handler, its window operations are done when allowed.
void install_page_channel(WebKitUserContentManager* ucm, const std::shared_ptr<Core>& core);

// Main thread, once the start-up hook has returned successfully: the
// commands that waited for it run, and later ones run as they come.
void become_ready(const std::shared_ptr<Core>& core);

// Calls `body` as an async function in the page with `args` (floating
// references are sunk); `done`, if any, gets its result as JSON. Main thread.
void call_page_function(Core* core, const char* body, GVariant* args, std::function<void(Result<nlohmann::json>)> done);

} // namespace bm::shell

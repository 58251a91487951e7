#pragma once
// The script injected at document start into the application's own pages.

#include <string>
#include <string_view>

namespace bm::shell {

// Defines `window.brightmere` = { invoke(cmd, args), listen(event, handler),
// window: { minimize(), close() } } and the drag regions (elements carrying
// the `data-drag-region` attribute move the window on a primary press).
// Every message carries `key` (letters and digits only), which only the
// script itself knows: the message handler is reachable from every frame,
// the script runs only in the application's top frame, so a message without
// the key was not sent by it.
std::string bridge_script(std::string_view key);

// The name of the script message handler the bridge posts to.
inline constexpr const char* kMessageHandler = "bm";

} // namespace bm::shell

#pragma once
// The script injected at document start into the application's own pages.

#include <string_view>

namespace bm::shell {

// Defines `window.brightmere` = { invoke(cmd, args), listen(event, handler),
// window: { minimize(), close() } } and the drag regions (elements carrying
// the `data-drag-region` attribute move the window on a primary press).
std::string_view bridge_script();

// The name of the script message handler the bridge posts to.
inline constexpr const char* kMessageHandler = "bm";

} // namespace bm::shell

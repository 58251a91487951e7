#pragma once
// A start-up failure the player can see: started from the desktop entry,
// nobody reads standard error.

#include <string_view>

#include "base/error.hpp"

namespace bm::shell {

// Shows a modal error message and returns once the player closes it. Without
// a display it returns at once; a display that is named but cannot be opened
// is an error, so the caller can say the message went unseen.
Status show_error_dialog(std::string_view headline, std::string_view details);

} // namespace bm::shell

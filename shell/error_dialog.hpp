#pragma once
// A start-up failure the player can see: started from the desktop entry,
// nobody reads standard error.

#include <string_view>

namespace bm::shell {

// Shows a modal error message and returns once the player closes it; returns
// at once when no display can be opened.
void show_error_dialog(std::string_view headline, std::string_view details);

} // namespace bm::shell

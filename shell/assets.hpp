#pragma once
// The page's files and the window's icons as the window uses them, for the
// shell's own files (the asset table itself is in config.hpp).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace bm::shell {

// The handler of the application's scheme: the asset the request names,
// with the content security policy, or 404. `core` is the shell's Core.
void serve_asset(WebKitURISchemeRequest* req, gpointer core);

// The icon group at every size, so the desktop picks the one it draws.
void set_window_icon(GtkWindow* window);

} // namespace bm::shell

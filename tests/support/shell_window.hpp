#pragma once
// The shell's one window, as a test on the main thread finds it.

#include <gtk/gtk.h>

namespace bm::test {

// Main thread. GTK's list of toplevels also holds its own popups (made
// after the window, so listed before it) and windows of an earlier case that
// are gone but not yet freed: the window is the one realized normal toplevel.
inline GtkWindow* shell_window() {
    GtkWindow* found = nullptr;
    GList* tops = gtk_window_list_toplevels();
    for (GList* t = tops; t != nullptr && found == nullptr; t = t->next)
        if (gtk_window_get_window_type(GTK_WINDOW(t->data)) == GTK_WINDOW_TOPLEVEL &&
            gtk_widget_get_realized(GTK_WIDGET(t->data)))
            found = GTK_WINDOW(t->data);
    g_list_free(tops);
    return found;
}

} // namespace bm::test

// A GTK module for the tests that start the launcher (GTK_MODULES names its
// full path): the headline and the text of each message window the process
// shows go to the file named by BM_TEST_MESSAGE_WINDOW_OUT, a line each, and
// the window is then closed as a player closes it, so the launcher goes on to
// its end. It only reads: what the launcher shows is its own.
#include <cstdio>

#include <gtk/gtk.h>

namespace {

gboolean close_window(gpointer dialog) {
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
    g_object_unref(dialog);
    return G_SOURCE_REMOVE;
}

gboolean on_map(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
    GObject* widget = G_OBJECT(g_value_get_object(&params[0]));
    if (!GTK_IS_MESSAGE_DIALOG(widget)) return TRUE;
    gchar* headline = nullptr;
    gchar* text = nullptr;
    g_object_get(widget, "text", &headline, "secondary-text", &text, nullptr);
    if (const char* out = g_getenv("BM_TEST_MESSAGE_WINDOW_OUT")) {
        if (FILE* f = std::fopen(out, "a")) {
            std::fprintf(f, "%s\n%s\n", headline ? headline : "", text ? text : "");
            std::fclose(f);
        }
    }
    g_free(headline);
    g_free(text);
    // Once it is on screen: the launcher waits for it in gtk_dialog_run.
    g_idle_add(close_window, g_object_ref(widget));
    return TRUE;
}

} // namespace

extern "C" G_MODULE_EXPORT void gtk_module_init(gint*, gchar***) {
    g_type_class_unref(g_type_class_ref(GTK_TYPE_WIDGET));
    g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, on_map, nullptr, nullptr);
}

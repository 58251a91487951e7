#include "shell/error_dialog.hpp"

#include <string>

#include <gtk/gtk.h>

#include "platform/env.hpp"

namespace bm::shell {

Status show_error_dialog(std::string_view headline, std::string_view details) {
    if (!gtk_init_check(nullptr, nullptr)) {
        // A display can refuse us for a moment (an X server resetting as its
        // last client leaves): whoever reads the log then learns why no
        // message window came.
        for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY"})
            if (auto display = platform::env(name); display && !display->empty())
                return fail(CoreError::io("cannot open the display " + *display + " for the message window"));
        return {};
    }
    const std::string head(headline);
    const std::string body(details);
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s", head.c_str());
    // The button in the player's language whatever the desktop's is.
    gtk_dialog_add_button(GTK_DIALOG(dialog), "关闭", GTK_RESPONSE_CLOSE);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", body.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Brightmere");
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    while (gtk_events_pending())
        gtk_main_iteration();
    return {};
}

} // namespace bm::shell

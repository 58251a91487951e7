// A Secret Service that takes its name on the session bus and never answers:
// every method call sent to it is dropped, as a hung keyring daemon would.
// Prints "ready" once it owns the name; runs until killed or the bus ends.
#include <cstdio>

#include <gio/gio.h>

namespace {

GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
        g_object_unref(message);
        return nullptr;
    }
    return message;
}

} // namespace

int main() {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (bus == nullptr) {
        std::fprintf(stderr, "no session bus: %s\n", err->message);
        return 1;
    }
    g_dbus_connection_set_exit_on_close(bus, TRUE);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.secrets", 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
    if (reply == nullptr) {
        std::fprintf(stderr, "cannot own the name: %s\n", err->message);
        return 1;
    }
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    if (answer != 1 /* PRIMARY_OWNER */) return 1;
    g_dbus_connection_add_filter(bus, drop_calls, nullptr, nullptr);
    std::puts("ready");
    std::fflush(stdout);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    return 0;
}

/*
 * Sets the program name GLib reports for this process to the given identifier.
 */
#include "platform/identity.hpp"

#include <glib.h>

namespace bm::platform {

void set_app_identity(const char* identifier) { g_set_prgname(identifier); }

} // namespace bm::platform

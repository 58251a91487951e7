#pragma once
// The desktop identity of the process: on Linux the program name, which GTK
// also uses as the window's WM class (the counterpart of an explicit
// AppUserModelID).

namespace bm::platform {

void set_app_identity(const char* identifier);

} // namespace bm::platform

#include "platform/env.hpp"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace bm::platform {

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

bool env_flag(const char* name) {
    const auto v = env(name);
    return v && *v == "1";
}

bool refuse_session_bus_autolaunch() {
    // An empty address counts as none: the D-Bus libraries then look further.
    if (const auto address = env("DBUS_SESSION_BUS_ADDRESS"); address && !address->empty()) return false;
    // The user's bus of a systemd session, which the libraries find there.
    if (const auto runtime = env("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
        struct stat st {};
        if (::stat((*runtime + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid())
            return false;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    return true;
}

bool valid_env_name(std::string_view name) {
    return !name.empty() && name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

} // namespace bm::platform

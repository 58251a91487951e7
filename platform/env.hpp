#pragma once
// Process environment, read through one place so unset and empty stay apart.

#include <optional>
#include <string>
#include <string_view>

namespace bm::platform {

std::optional<std::string> env(const char* name);
// True only when the variable holds exactly "1".
bool env_flag(const char* name);
// A name an environment entry can have: not empty, no '=' and no NUL.
bool valid_env_name(std::string_view name);

// Without a session bus (none named in DBUS_SESSION_BUS_ADDRESS, no socket
// of ours at $XDG_RUNTIME_DIR/bus), the libraries that want one (the secret
// store, the accessibility bridge, settings writes) each start one of their
// own through `dbus-launch --autolaunch`, and on it a keyring that asks for a
// password and the accessibility services, none of which ends with us. Then
// this names an address no library opens ("disabled:"), so they do without;
// our children inherit it. It changes the environment: call it first, before
// any thread starts. True when there was no bus.
bool refuse_session_bus_autolaunch();

} // namespace bm::platform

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

} // namespace bm::platform

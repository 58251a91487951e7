#pragma once
// Process environment, read through one place so unset and empty stay apart.

#include <optional>
#include <string>

namespace bm::platform {

std::optional<std::string> env(const char* name);
// True only when the variable holds exactly "1".
bool env_flag(const char* name);

} // namespace bm::platform

#include "platform/env.hpp"

#include <cstdlib>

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

bool valid_env_name(std::string_view name) {
    return !name.empty() && name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

} // namespace bm::platform

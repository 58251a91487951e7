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

} // namespace bm::platform

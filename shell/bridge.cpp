#include "shell/bridge.hpp"

namespace bm::shell {

std::string bridge_script(std::string_view key) {
    // shell/bridge.js, embedded at build time: the page tests inject the same
    // file (their stand-in handler ignores the key placeholder).
    static constexpr std::string_view script =
#include "bridge_js.inc"
        ;
    constexpr std::string_view placeholder = "'@KEY@'";
    std::string out(script);
    out.replace(out.find(placeholder), placeholder.size(), "'" + std::string(key) + "'");
    return out;
}

} // namespace bm::shell

#include "shell/bridge.hpp"

namespace bm::shell {

std::string_view bridge_script() {
    // shell/bridge.js, embedded at build time: the page tests inject the same file.
    static constexpr std::string_view script =
#include "bridge_js.inc"
        ;
    return script;
}

} // namespace bm::shell

/*
 * Keeps the recent ring lines that contain the needle, each cut after its first "] ".
 */
#include "support/log_lines.hpp"

#include "services/log.hpp"

namespace bm::test {

std::vector<std::string> logged_lines_with(std::string_view needle) {
    std::vector<std::string> out;
    for (auto& l : log_tail(kLogRingLines))
        if (l.find(needle) != std::string::npos) out.push_back(l.substr(l.find("] ") + 2));
    return out;
}

} // namespace bm::test

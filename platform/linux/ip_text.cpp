/*
 * Turns an IPv4 or IPv6 literal into the system's standard text form, so different spellings of
 * one address, such as "::0001" and "::1", come out as the same string; anything that is not an
 * address literal gives none.
 */
#include "platform/ip_text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace bm::platform {

std::optional<std::string> canonical_ip(std::string_view text) {
    // Text longer than the longest printable address, or holding a NUL that the C calls would cut
    // at, is refused before parsing.
    if (text.empty() || text.size() > INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos)
        return std::nullopt;
    const std::string s(text);
    char out[INET6_ADDRSTRLEN] = {};
    in_addr v4{};
    if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
        if (::inet_ntop(AF_INET, &v4, out, sizeof out) == nullptr) return std::nullopt;
        return std::string(out);
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
        if (::inet_ntop(AF_INET6, &v6, out, sizeof out) == nullptr) return std::nullopt;
        return std::string(out);
    }
    return std::nullopt;
}

} // namespace bm::platform

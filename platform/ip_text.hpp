#pragma once
// Numeric IP addresses as text.

#include <optional>
#include <string>
#include <string_view>

namespace bm::platform {

// The standard text form of a numeric IPv4 or IPv6 address (IPv6 without
// brackets or zone); none for anything else.
std::optional<std::string> canonical_ip(std::string_view text);

} // namespace bm::platform

#pragma once
// Plain TCP and name resolution, for probes and address measurements.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace bm::platform {

// The addresses of `host` (a name or a numeric address) by the system
// resolver, in the resolver's order, as numeric text ("192.0.2.1",
// "2001:db8::1"), duplicates removed. A name that resolves to nothing gives
// an empty list; a resolver failure is CoreError::Network with its text.
Result<std::vector<std::string>> resolve_host(std::string_view host, std::uint16_t port);

// True for a numeric IPv4 or IPv6 address (IPv6 without brackets).
bool is_ip_literal(std::string_view host);

// Opens a TCP connection to a numeric address and closes it again. Waits at
// most `timeout` for the connection (0: the system's own limit). Failures
// are CoreError::Network with the system's text ("Connection refused",
// "connect timed out"...).
Status tcp_connect(std::string_view address, std::uint16_t port, std::chrono::milliseconds timeout);
// Whether a tcp_connect failure is a time-out, ours or the system's: to a
// player both are the same silence.
bool is_connect_timeout(const CoreError& error);

} // namespace bm::platform

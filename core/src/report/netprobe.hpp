#pragma once
// The timed reachability probes of a problem report and of the relay check:
// the relay address on its three ports, and the server by TCP and by its
// status URL, all side by side so that the caller waits about one time-out.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/probes.hpp"

namespace bm {

inline constexpr std::array<std::uint16_t, 3> kRelayPorts{443, 80, 8080};
inline constexpr std::chrono::milliseconds kReportProbeTimeout{3000};

// One pair per relay port, in kRelayPorts order.
using RelayResult = std::vector<std::pair<std::uint16_t, ProbeResult>>;

// TCP probes of `address` (an IPv4 or IPv6 literal or a name, never with
// brackets or a port) on every relay port at once; returns after about
// `timeout` at most. Network outcomes are in the results, never an error.
RelayResult probe_relay_ports(const std::string& address, std::chrono::milliseconds timeout);

// The result for `port`, when the list has one.
const ProbeResult* relay_result_for(const RelayResult& results, std::uint16_t port);

struct ServerHostPort {
    std::string host; // without brackets
    std::uint16_t port = 0;
};

struct ReportProbes {
    std::optional<ProbeResult> backend_tcp; // none: the server's host is unknown
    ProbeResult backend_http;
    std::optional<RelayResult> relay; // none: no relay address known
};

// "{server without trailing '/'}/launcher/api/status".
std::string report_status_url(std::string_view server_url);

// The three report probes at once, each with kReportProbeTimeout.
ReportProbes run_report_probes(const std::optional<ServerHostPort>& server, const std::string& status_url,
                               const std::optional<std::string>& relay_address);

} // namespace bm

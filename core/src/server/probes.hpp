#pragma once
// Two small reachability probes (TCP connect and HTTP GET) that never fail
// and never keep their caller longer than the time-out: the work runs on a
// detached thread whose late answer is dropped.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/json.hpp"

namespace bm {

struct ProbeResult {
    bool ok = false;
    std::optional<std::uint64_t> ms; // only when ok
    std::string detail;              // "connected", "HTTP {}", "timeout" or an error text (120 characters at most)
};

ProbeResult tcp_probe(std::string host, std::uint16_t port, std::chrono::milliseconds timeout);
ProbeResult http_probe(std::string url, std::chrono::milliseconds timeout);

} // namespace bm

template <> struct bm::json::Record<bm::ProbeResult> {
    static constexpr std::string_view name = "ProbeResult";
    static constexpr auto fields = std::tuple{required("ok", &ProbeResult::ok), optional("ms", &ProbeResult::ms),
                                              required("detail", &ProbeResult::detail)};
};

/*
 * Runs the report's network probes side by side. Each probe becomes a job, run_side_by_side gives
 * every job its own thread and gathers the results into optional slots, and an empty slot (from a
 * throw or a thread that did not start) becomes a failed ProbeResult with detail "panic" wherever
 * a result is required. probe_relay_ports also runs as one job inside run_report_probes, so its
 * three port probes nest inside that job's thread.
 */
#include "report/netprobe.hpp"

#include <functional>

#include "base/fan_out.hpp"

namespace bm {

namespace {

ProbeResult failed_probe(std::string detail) { return ProbeResult{false, std::nullopt, std::move(detail)}; }

// Runs each of `jobs` on a thread of its own, all at once, and joins them
// all. A job that throws, or whose thread cannot be started, leaves its slot
// empty for the caller to fill.
template <class T> std::vector<std::optional<T>> run_side_by_side(const std::vector<std::function<T()>>& jobs) {
    std::vector<std::optional<T>> slots(jobs.size());
    // Each job writes only its own slot, and slots never resizes while the jobs run.
    fan_out_side_by_side(jobs.size(), [&](std::size_t i) {
        try {
            slots[i] = jobs[i]();
        } catch (...) {}
    });
    return slots;
}

} // namespace

RelayResult probe_relay_ports(const std::string& address, std::chrono::milliseconds timeout) {
    std::vector<std::function<ProbeResult()>> jobs;
    jobs.reserve(kRelayPorts.size());
    for (const auto port : kRelayPorts)
        jobs.emplace_back([address, port, timeout] { return tcp_probe(address, port, timeout); });
    auto results = run_side_by_side(jobs);
    RelayResult out;
    for (std::size_t i = 0; i < kRelayPorts.size(); ++i)
        out.emplace_back(kRelayPorts[i], results[i] ? std::move(*results[i]) : failed_probe("panic"));
    return out;
}

// First match of a linear scan; null when the port is absent.
const ProbeResult* relay_result_for(const RelayResult& results, std::uint16_t port) {
    for (const auto& [p, r] : results)
        if (p == port) return &r;
    return nullptr;
}

std::string report_status_url(std::string_view server_url) {
    // Every trailing '/' is stripped, so srv/ and srv// both give srv/launcher/api/status.
    while (server_url.ends_with('/'))
        server_url.remove_suffix(1);
    return std::string(server_url) + "/launcher/api/status";
}

ReportProbes run_report_probes(const std::optional<ServerHostPort>& server, const std::string& status_url,
                               const std::optional<std::string>& relay_address) {
    struct Outcome {
        std::optional<ProbeResult> probe;
        std::optional<RelayResult> relay;
    };
    std::vector<std::function<Outcome()>> jobs{
        [server] {
            if (!server) return Outcome{};
            return Outcome{tcp_probe(server->host, server->port, kReportProbeTimeout), {}};
        },
        [status_url] {
            return Outcome{http_probe(status_url, kReportProbeTimeout), {}};
        },
        [relay_address] {
            if (!relay_address) return Outcome{};
            return Outcome{{}, probe_relay_ports(*relay_address, kReportProbeTimeout)};
        },
    };
    auto done = run_side_by_side(jobs);
    ReportProbes out;
    // backend_tcp stays empty both when the server was unknown and when its job failed.
    if (done[0]) out.backend_tcp = std::move(done[0]->probe);
    // The HTTP result is always filled; a failed job becomes a failed probe.
    out.backend_http = done[1] && done[1]->probe ? std::move(*done[1]->probe) : failed_probe("panic");
    if (done[2]) out.relay = std::move(done[2]->relay);
    return out;
}

} // namespace bm

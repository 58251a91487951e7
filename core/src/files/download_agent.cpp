// The downloader of one job: its plan of connections and parts, and its HTTP
// agent, which can put the preferred addresses of the download host first.
#include "files/download.hpp"

#include <algorithm>
#include <charconv>
#include <fmt/format.h>

#include "platform/net.hpp"
#include "services/log.hpp"

namespace bm {

namespace {

std::uint64_t clamp_u64(std::uint64_t v, std::uint64_t lo, std::uint64_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// The caller's options keep their resolver, CA bundle and the like; the time-outs, redirects and
// compression below are always overridden.
platform::HttpAgentOptions agent_options_for(const DownloaderPlan& plan, platform::HttpAgentOptions o) {
    o.connect_timeout = std::chrono::milliseconds(10'000);
    // A request that moves no byte for plan.timeout fails, matching the plan's own rule.
    o.idle_timeout = plan.timeout;
    o.overall_timeout = std::chrono::milliseconds(0);
    o.user_agent.clear(); // no identity of the launcher towards download sources
    o.follow_redirects = true;
    o.accept_compressed = false;
    // Fewer, larger reads from the socket and writes to the part file.
    if (o.receive_buffer == 0) o.receive_buffer = 128 * 1024;
    return o;
}

} // namespace

// Example: files = 4, chunks = 6, chunk_mb = 0 and no connections give chunk size 4 MiB, 4 * 6 =
// 24 connections, and 4 files in parallel.
std::uint64_t download_plan(DownloaderPlan& plan, const EffectiveDownloadParams& p) {
    const std::uint64_t files_parallel = clamp_u64(p.files, 1, 8);
    plan.chunks = clamp_u64(p.chunks, 1, 16);
    // Any value below 5 becomes 4 (0 and 3 both give 4); values from 5 to 64 stay as they are; 100
    // becomes 64.
    const std::uint64_t chunk_mb = p.chunk_mb < 5 ? 4 : std::min<std::uint64_t>(p.chunk_mb, 64);
    // The part size and the split threshold are equal, so only a file larger than one part is
    // split.
    plan.chunk_size = plan.split_threshold = chunk_mb * kMiB;
    const std::uint64_t conns =
        p.connections ? std::max<std::uint64_t>(*p.connections, 1) : files_parallel * plan.chunks;
    plan.connections = std::min<std::uint64_t>(conns, 128);
    return files_parallel;
}

Result<std::vector<SocketAddr>> resolve_preferred(const PreferredIps& prefer, std::string_view address,
                                                  const SystemResolver& system) {
    std::string_view host = address;
    std::uint16_t port = 443;
    // The last ':' splits off the port. A bad port such as "host:abc" keeps 443 but still drops
    // the text after the colon; "host:+8443" gives 8443.
    if (const auto colon = address.rfind(':'); colon != std::string_view::npos) {
        host = address.substr(0, colon);
        std::string_view port_text = address.substr(colon + 1);
        if (port_text.starts_with('+')) port_text.remove_prefix(1);
        unsigned v = 0;
        auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), v);
        if (ec == std::errc() && p == port_text.data() + port_text.size() && !port_text.empty() && v <= 65535)
            port = static_cast<std::uint16_t>(v);
    }
    std::vector<SocketAddr> out;
    if (host == prefer.host && !prefer.ips.empty()) {
        const std::size_t n = prefer.ips.size();
        // Example: 3 addresses with the counter at 4 start at index 1, giving ips[1], ips[2],
        // ips[0]. The counter is a shared_ptr, so copies of `prefer` rotate together.
        const std::size_t start = prefer.next->fetch_add(1) % n;
        for (std::size_t k = 0; k < n; ++k)
            out.push_back({prefer.ips[(start + k) % n], port});
    }
    auto resolved = system ? system(host, port) : platform::resolve_host(host, port);
    if (!resolved) {
        // If the system lookup fails, the preferred addresses alone are still returned.
        if (!out.empty()) return out;
        return fail(std::move(resolved.error()));
    }
    for (auto& ip : *resolved) {
        SocketAddr a{std::move(ip), port};
        // A system answer already among the preferred addresses is dropped, so the preferred order
        // stays first.
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
    }
    return out;
}

std::unique_ptr<Downloader> new_downloader(DownloaderPlan plan, platform::HttpAgentOptions agent_options) {
    auto options = agent_options_for(plan, std::move(agent_options));
    auto d = std::unique_ptr<Downloader>(
        new Downloader{std::move(plan), platform::HttpAgent(std::move(options)), std::nullopt});
    return d;
}

std::unique_ptr<Downloader> new_downloader_with_preferred_ips(DownloaderPlan plan, PreferredIps prefer,
                                                              platform::HttpAgentOptions agent_options) {
    log_line(fmt::format("dl prefer ips for {}: [{}]", prefer.host, fmt::join(prefer.ips, ", ")));
    auto options = agent_options_for(plan, std::move(agent_options));
    // The agent asks the hook for every connection; the preferred addresses
    // go first, the system's own answers follow as a fallback. A resolver the
    // caller passed in stands for the system's (tests).
    SystemResolver system;
    if (options.resolver) {
        system = [inner = options.resolver](std::string_view host, std::uint16_t port) { return inner(host, port); };
    }
    // The lambda copies `prefer`, but it shares the rotation counter with the Downloader's copy.
    // The host and port are joined here and parsed again inside resolve_preferred.
    options.resolver = [prefer, system](std::string_view host, std::uint16_t port) -> Result<std::vector<std::string>> {
        auto addrs = resolve_preferred(prefer, fmt::format("{}:{}", host, port), system);
        if (!addrs) return fail(std::move(addrs.error()));
        std::vector<std::string> ips;
        for (auto& a : *addrs)
            ips.push_back(std::move(a.ip));
        return ips;
    };
    auto d = std::unique_ptr<Downloader>(
        new Downloader{std::move(plan), platform::HttpAgent(std::move(options)), std::move(prefer)});
    return d;
}

Downloader& replace_cancel_flag(Downloader& d, std::shared_ptr<std::atomic<bool>> flag) {
    // A null flag keeps the current one; otherwise the downloader shares the given flag, so
    // setting it cancels this download.
    if (flag) d.cancel = std::move(flag);
    return d;
}

} // namespace bm

#include "server/probes.hpp"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/clock.hpp"
#include "platform/http.hpp"
#include "platform/net.hpp"
#include "services/background.hpp"

namespace bm {

namespace {

using Clock = std::chrono::steady_clock;

// The one-message channel between a probe and its worker. The worker owns a
// reference, so it may outlive the probe that started it.
struct Channel {
    std::mutex mu;
    std::condition_variable cv;
    bool sent = false;
    bool ended = false;
    bool ok = false;
    std::string text;
    Clock::time_point at;

    void send(bool success, std::string t) {
        std::lock_guard lock(mu);
        if (sent) return;
        sent = true;
        ok = success;
        text = std::move(t);
        at = Clock::now();
        cv.notify_all();
    }
    void end() {
        std::lock_guard lock(mu);
        ended = true;
        cv.notify_all();
    }
};

// Runs `work` on a detached thread and waits for its message at most
// `timeout`. A message that arrives after the deadline counts as none.
ProbeResult run_probe(std::chrono::milliseconds timeout, std::function<void(Channel&)> work) {
    const auto start = Clock::now();
    const auto deadline = start + timeout;
    auto ch = std::make_shared<Channel>();
    const auto started = start_background("probe", [ch, work = std::move(work)] {
        try {
            work(*ch);
        } catch (...) {}
        ch->end();
    });
    if (!started) ch->end();

    std::unique_lock lock(ch->mu);
    ch->cv.wait_until(lock, deadline, [&] { return ch->sent || ch->ended; });
    ProbeResult r;
    if (!ch->sent || ch->at > deadline) {
        r.detail = "timeout";
        return r;
    }
    if (ch->ok) {
        r.ok = true;
        r.ms = platform::whole_ms(ch->at - start);
        r.detail = ch->text;
    } else {
        r.detail = utf8_prefix(ch->text, 120);
    }
    return r;
}

} // namespace

ProbeResult tcp_probe(std::string host, std::uint16_t port, std::chrono::milliseconds timeout) {
    return run_probe(timeout, [host = std::move(host), port, timeout](Channel& ch) {
        auto addrs = platform::resolve_host(host, port);
        if (!addrs) return ch.send(false, addrs.error().text);
        if (addrs->empty()) return ch.send(false, "no address");
        auto ok = platform::tcp_connect(addrs->front(), port, timeout);
        // A connect that ran out of time, by our clock or the system's, is the
        // probe's own time-out to the player, whoever noticed first.
        if (!ok) return ch.send(false, platform::is_connect_timeout(ok.error()) ? "timeout" : ok.error().text);
        ch.send(true, "connected");
    });
}

ProbeResult http_probe(std::string url, std::chrono::milliseconds timeout) {
    return run_probe(timeout, [url = std::move(url), timeout](Channel& ch) {
        platform::HttpAgentOptions o;
        o.connect_timeout = std::chrono::milliseconds(0);
        o.overall_timeout = timeout;
        o.direct = true;
        const platform::HttpAgent agent(o);
        platform::HttpRequest req;
        req.url = url;
        req.on_head = [](const platform::HttpResponse&) { return false; }; // the status is all we need
        auto r = agent.perform(req);
        if (!r) return ch.send(false, r.error().text);
        ch.send(true, fmt::format("HTTP {}", r->status));
    });
}

} // namespace bm

/*
 * Socket helpers: a test for IP literals, host lookup through getaddrinfo into a list of address
 * strings with duplicates removed, and a TCP reachability check. The check connects non-blocking
 * and waits with poll up to a timeout, and the socket is closed on every path out. Failures come
 * back as network errors that carry the system's own wording. is_connect_timeout recognises both
 * the text of the local deadline and the system's ETIMEDOUT text, so callers can tell a timeout
 * from other failures whichever of the two caused it.
 */
#include "platform/net.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/clock.hpp"

namespace bm::platform {

namespace {

// The system's text for an errno value, used for every socket error here.
std::string errno_text(int e) { return std::generic_category().message(e); }

// Shared by tcp_connect and is_connect_timeout, so the text a local timeout produces is exactly
// the text that is later recognised.
constexpr std::string_view kConnectTimedOut = "connection timed out";

// Closes the socket on every return from tcp_connect, including the successful ones.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

} // namespace

bool is_ip_literal(std::string_view host) {
    // A NUL-terminated copy, because inet_pton takes a C string.
    const std::string h(host);
    in_addr a4{};
    in6_addr a6{};
    return inet_pton(AF_INET, h.c_str(), &a4) == 1 || inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

Result<std::vector<std::string>> resolve_host(std::string_view host, std::uint16_t port) {
    std::string h(host);
    // Brackets around an IPv6 literal are stripped: "[::1]" becomes "::1".
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    const std::string service = std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // SOCK_STREAM keeps getaddrinfo from returning each address once for every socket type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(h.c_str(), service.c_str(), &hints, &res);
    if (rc == EAI_NONAME || rc == EAI_NODATA
#ifdef EAI_ADDRFAMILY
        || rc == EAI_ADDRFAMILY
#endif
    ) {
        // A name the resolver knows nothing about is a failure; the caller
        // sees the resolver's own words.
        return fail(CoreError::network(fmt::format("failed to lookup address information: {}", gai_strerror(rc))));
    }
    if (rc != 0) {
        // With EAI_SYSTEM the detail lies in errno, not in gai_strerror.
        const std::string text = rc == EAI_SYSTEM ? errno_text(errno) : gai_strerror(rc);
        return fail(CoreError::network(fmt::format("failed to lookup address information: {}", text)));
    }
    std::vector<std::string> out;
    for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
        char buf[INET6_ADDRSTRLEN] = {0};
        const void* src = nullptr;
        if (p->ai_family == AF_INET)
            src = &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr;
        else if (p->ai_family == AF_INET6)
            src = &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr;
        // Entries of any other family, or ones that fail to print, are skipped.
        if (src == nullptr || inet_ntop(p->ai_family, src, buf, sizeof buf) == nullptr) continue;
        std::string s(buf);
        // Duplicates are dropped and the resolver's order is kept.
        if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
    }
    ::freeaddrinfo(res);
    return out;
}

bool is_connect_timeout(const CoreError& error) {
    // A timeout is recognised by the error's text, so it must stay exactly the same text that
    // tcp_connect produces.
    return error.is(CoreError::Kind::Network) &&
           (error.text == kConnectTimedOut || error.text == errno_text(ETIMEDOUT));
}

Status tcp_connect(std::string_view address, std::uint16_t port, std::chrono::milliseconds timeout) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    std::string a(address);
    if (a.size() >= 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, a.c_str(), &s4->sin_addr) == 1) {
        s4->sin_family = AF_INET;
        s4->sin_port = htons(port);
        len = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, a.c_str(), &s6->sin6_addr) == 1) {
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(port);
        len = sizeof(sockaddr_in6);
    } else {
        return fail(CoreError::network(fmt::format("invalid address {}", address)));
    }

    // Non-blocking, so connect returns at once with EINPROGRESS and the wait is bounded by poll
    // below.
    Fd sock{::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (sock.fd < 0) return fail(CoreError::network(errno_text(errno)));
    // Connects that finish at once, as they can on loopback, succeed here.
    if (::connect(sock.fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) return {};
    if (errno != EINPROGRESS) return fail(CoreError::network(errno_text(errno)));

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int wait_ms = -1;
        // A timeout of zero or less means poll waits without limit (-1).
        if (timeout.count() > 0) {
            wait_ms = ms_until(deadline);
            // The deadline is checked before each poll, so a retry after EINTR or an early wakeup
            // gets only the time that is left.
            if (wait_ms == 0) return fail(CoreError::network(std::string(kConnectTimedOut)));
        }
        pollfd p{sock.fd, POLLOUT, 0};
        const int rc = ::poll(&p, 1, wait_ms);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return fail(CoreError::network(errno_text(errno)));
        }
        if (rc == 0) continue; // the deadline check above ends the loop
        int err = 0;
        socklen_t elen = sizeof err;
        // SO_ERROR holds the result of the connect in progress, such as ECONNREFUSED; when it
        // cannot be read, the errno of that failure is reported instead.
        if (::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) err = errno;
        if (err != 0) return fail(CoreError::network(errno_text(err)));
        // Connected. The socket is then closed by Fd, so the call only shows that the address is
        // reachable.
        return {};
    }
}

} // namespace bm::platform

#include "support/black_hole.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/http_server.hpp"

namespace bm::test {

BlackHole::BlackHole(const std::string& address, int port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 0) != 0) {
        ::close(listener_);
        throw std::runtime_error("cannot bind " + address + ":" + std::to_string(port));
    }
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    for (int i = 0; i < 4; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers_.push_back(fd);
    }
    // The hole swallows connects once a filler's handshake has ended in the
    // queue; on a busy machine the kernel may finish it well after connect
    // returned, and a connect let in before then would be answered. A
    // failure here is the case's own, never a reason to skip it.
    pollfd queued{listener_, POLLIN, 0};
    const auto deadline = static_cast<int>(std::chrono::milliseconds(kLoadedDeadline).count());
    if (::poll(&queued, 1, deadline) != 1) ADD_FAILURE() << "no connection queued on " << address << ":" << port_;
}

BlackHole::~BlackHole() {
    for (int fd : fillers_)
        ::close(fd);
    ::close(listener_);
}

} // namespace bm::test

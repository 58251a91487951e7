#pragma once
// A listening socket whose accept queue is full: the kernel drops further
// connection attempts, so a connect to it hangs like one to a host that
// swallows packets.

#include <string>
#include <vector>

namespace bm::test {

class BlackHole {
  public:
    // An IPv4 loopback address; port 0 picks a free one. Throws when the
    // address cannot be bound.
    explicit BlackHole(const std::string& address = "127.0.0.1", int port = 0);
    ~BlackHole();
    BlackHole(const BlackHole&) = delete;
    BlackHole& operator=(const BlackHole&) = delete;

    int port() const { return port_; }

  private:
    int listener_ = -1;
    std::vector<int> fillers_;
    int port_ = 0;
};

} // namespace bm::test

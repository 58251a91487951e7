#pragma once
// A lower soft limit of open descriptors for one scope, such as the 1024 most
// desktops start programs with.

#include <algorithm>

#include <sys/resource.h>

namespace bm::test {

class DescriptorLimit {
  public:
    explicit DescriptorLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        struct rlimit lim = saved_;
        lim.rlim_cur = std::min(soft, saved_.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

  private:
    struct rlimit saved_ {};
};

} // namespace bm::test

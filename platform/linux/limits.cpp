/*
 * Raises this process's soft open-file limit to its hard limit and returns the limit then in
 * force, or 0 when it cannot be read.
 */
#include "platform/limits.hpp"

#include <sys/resource.h>

namespace bm::platform {

std::uint64_t raise_open_file_limit() {
    struct rlimit lim {};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
    if (lim.rlim_cur < lim.rlim_max) {
        struct rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    return static_cast<std::uint64_t>(lim.rlim_cur);
}

} // namespace bm::platform

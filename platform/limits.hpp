#pragma once
// Process-wide resource limits.

#include <cstdint>

namespace bm::platform {

// Raises the soft limit of open file descriptors to the hard one, which an
// unprivileged process may do; desktops start programs with a soft limit
// (often 1024) far below what a game folder's many files may need. Returns
// the soft limit in force afterwards (0 when it cannot be read).
std::uint64_t raise_open_file_limit();

} // namespace bm::platform

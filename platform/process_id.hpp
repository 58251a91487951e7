#pragma once
// The operating system's id of the running process.

#include <cstdint>

namespace bm::platform {

std::uint64_t current_process_id();

} // namespace bm::platform

#pragma once
// Wall clock readings in the forms the launcher records.

#include <cstdint>

namespace bm::platform {

// Whole seconds since 1970 (0 when the clock stands before 1970).
std::uint64_t unix_seconds();
// Nanoseconds since 1970 (0 before 1970).
std::uint64_t unix_nanos();
std::uint64_t unix_millis();

} // namespace bm::platform

#pragma once
// Clock readings in the forms the launcher records: wall clock times since
// 1970, and spans in whole milliseconds.

#include <chrono>
#include <cstdint>

namespace bm::platform {

// Whole seconds since 1970 (0 when the clock stands before 1970).
std::uint64_t unix_seconds();
// Nanoseconds since 1970 (0 before 1970).
std::uint64_t unix_nanos();
std::uint64_t unix_millis();

// A span in whole milliseconds (0 for a negative one).
constexpr std::uint64_t whole_ms(std::chrono::nanoseconds span) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}
// Whole milliseconds on the steady clock since `start`.
std::uint64_t ms_since(std::chrono::steady_clock::time_point start);
// The milliseconds a wait may still take before `deadline`, rounded up (0
// once it has passed): rounded down, a wait would end just before its
// deadline and report a time-out that has not yet happened.
int ms_until(std::chrono::steady_clock::time_point deadline);

} // namespace bm::platform

/*
 * Wall-clock readings since the Unix epoch as unsigned counts, and steady-clock spans in
 * milliseconds; every wall reading comes from one nanosecond count, clamped so a clock set before
 * 1970 gives 0.
 */
#include "platform/clock.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

namespace bm::platform {

namespace {
std::int64_t since_epoch_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}
std::uint64_t clamp(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }
} // namespace

std::uint64_t unix_nanos() { return clamp(since_epoch_ns()); }
std::uint64_t unix_seconds() { return unix_nanos() / 1'000'000'000ULL; }
std::uint64_t unix_millis() { return unix_nanos() / 1'000'000ULL; }

std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
    return whole_ms(std::chrono::steady_clock::now() - start);
}

int ms_until(std::chrono::steady_clock::time_point deadline) {
    // Rounded up, so a deadline 0.4 ms away gives 1 rather than 0; a passed deadline gives 0, and
    // one too far off stops at INT_MAX.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, std::numeric_limits<int>::max()));
}

} // namespace bm::platform

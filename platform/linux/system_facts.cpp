/*
 * Reads a symlink's target without throwing and finds the local zone's current offset from UTC in
 * minutes.
 */
#include "platform/system_facts.hpp"

#include <ctime>
#include <system_error>

namespace bm::platform {

std::optional<std::filesystem::path> link_target(const std::filesystem::path& p) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(p, ec);
    if (ec) return std::nullopt;
    return target;
}

std::optional<int> utc_offset_minutes() {
    tzset();
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) return std::nullopt;
    // tm_gmtoff is in seconds east of UTC: 19800 gives 330, and -18000 gives -300.
    return static_cast<int>(local.tm_gmtoff / 60);
}

} // namespace bm::platform

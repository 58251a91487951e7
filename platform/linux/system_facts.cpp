#include "platform/system_facts.hpp"

#include <ctime>
#include <mutex>
#include <system_error>

namespace bm::platform {

namespace {

std::mutex screen_mutex;
std::optional<ScreenSize> screen;

} // namespace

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
    return static_cast<int>(local.tm_gmtoff / 60);
}

void set_primary_screen_size(std::optional<ScreenSize> size) {
    std::lock_guard lock(screen_mutex);
    screen = size;
}

std::optional<ScreenSize> primary_screen_size() {
    std::lock_guard lock(screen_mutex);
    return screen;
}

} // namespace bm::platform

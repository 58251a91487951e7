#include "services/process.hpp"

namespace bm {

namespace {

struct Installed {
    std::mutex mutex; // held only to copy or replace the pointer
    std::shared_ptr<ProcessContext> context;
};

Installed& installed() {
    static auto* slot = new Installed(); // never destroyed: logging may run during exit
    return *slot;
}

} // namespace

void ProcessContext::set_primary_screen_size(std::optional<platform::ScreenSize> size) {
    std::lock_guard lock(screen_mutex_);
    screen_ = size;
}

std::optional<platform::ScreenSize> ProcessContext::primary_screen_size() const {
    std::lock_guard lock(screen_mutex_);
    return screen_;
}

std::shared_ptr<ProcessContext> process_context() {
    auto& slot = installed();
    std::lock_guard lock(slot.mutex);
    if (!slot.context) slot.context = std::make_shared<ProcessContext>();
    return slot.context;
}

void install_process_context(std::shared_ptr<ProcessContext> context) {
    auto& slot = installed();
    std::shared_ptr<ProcessContext> previous;
    {
        std::lock_guard lock(slot.mutex);
        previous = std::exchange(slot.context, std::move(context));
    }
    // The previous context, when this was its last holder, goes outside the lock.
}

} // namespace bm

#include "app_state.hpp"

#include "text.hpp"

namespace bm::app {

std::optional<std::string> game_dir_source_name(GameDirSource s) {
    switch (s) {
    case GameDirSource::Saved: return "saved";
    case GameDirSource::Config: return "config";
    case GameDirSource::Detected: return "detected";
    case GameDirSource::None: break;
    }
    return std::nullopt;
}

std::string display_path(const std::filesystem::path& p) { return replace_invalid_utf8(p.native()); }

std::optional<std::string> AppState::service_auth_denied() const {
    std::lock_guard lock(auth_denied_mutex_);
    return auth_denied_;
}

void AppState::set_service_auth_denied(std::optional<std::string> token) {
    std::lock_guard lock(auth_denied_mutex_);
    auth_denied_ = std::move(token);
}

BusyGuard::~BusyGuard() {
    if (state_ == nullptr) return;
    std::lock_guard lock(state_->busy_mutex_);
    state_->busy_ = false;
}

std::expected<BusyGuard, std::string> acquire_busy(AppState& state) {
    std::lock_guard lock(state.busy_mutex_);
    if (state.busy_) return std::unexpected(std::string(kBusy));
    state.busy_ = true;
    return BusyGuard(state);
}

GameDirInfo game_dir_snapshot(const AppState& state) {
    GameDirState copy;
    {
        std::lock_guard lock(state.game_mutex);
        copy = state.game;
    }
    auto text = [](const std::optional<std::filesystem::path>& p) -> std::optional<std::string> {
        if (!p) return std::nullopt;
        return display_path(*p);
    };
    GameDirInfo info;
    info.dir = text(copy.dir);
    info.source = game_dir_source_name(copy.source);
    for (const auto& c : copy.candidates)
        info.candidates.push_back(display_path(c));
    info.copy_from = text(copy.copy_from);
    info.copy_to = text(copy.copy_to);
    info.installing = text(copy.installing);
    info.install_to = text(copy.install_to);
    return info;
}

} // namespace bm::app

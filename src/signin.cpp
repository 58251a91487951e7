#include "signin.hpp"

#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "fingerprint/hooks.hpp"
#include "server/api.hpp"

namespace bm::app {

UserView persist_session_token(AppState& state, const Session& session) {
    if (auto r = state.token_store->set(session.token); !r) app_log(fmt::format("cannot persist token: {}", r.error()));
    return UserView{session.user.username, session.user.nickname, user_avatar_url(session.user)};
}

void start_device_report_once(AppState& state) {
    auto token = state.token_store->get();
    if (!token) return;
    ApiClient client{server_base(state.config)};
    static std::once_flag started;
    try {
        std::call_once(started, [&] {
            // Throws when no thread can be made; the guard then stays unset
            // and a later restore tries again.
            std::thread([client = std::move(client), token = std::move(*token)] {
                fingerprint_hooks().device_report_task(client, token);
            }).detach();
        });
    } catch (const std::system_error& e) {
        app_log(fmt::format("device report failed (ignored): {}", e.what()));
    }
}

std::string api_error_text(const CoreError& error) {
    if (error.is(CoreError::Kind::Api)) return error.text;
    return utf8_prefix(error.display(), 120);
}

} // namespace bm::app

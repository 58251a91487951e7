/*
 * Sign-in helpers on the application state: keeping the session token, starting the device report
 * at most once per run, and shortening error text for display.
 */
#include "signin.hpp"

#include <mutex>

#include <fmt/format.h>

#include "base/text.hpp"
#include "server/api.hpp"
#include "services/background.hpp"
#include "services/log.hpp"

namespace bm::app {

UserView persist_session_token(AppState& state, const Session& session) {
    UserView view{session.user.username, session.user.nickname, user_avatar_url(session.user)};
    if (auto r = state.token_store->set(session.token); !r) {
        // A token that cannot be stored still signs the player in, but the view reports it as not
        // remembered.
        app_log(fmt::format("cannot persist token: {} (signed in for this run only)", r.error()));
        view.remembered = false;
    } else {
        view.remembered = state.token_store->lasts_beyond_the_run();
    }
    return view;
}

void start_device_report_once(AppState& state) {
    auto token = state.token_store->get();
    if (!token) return;
    ApiClient client{server_base(state.config)};
    // Checked and set under the mutex, so concurrent restores start one report; the token and
    // client are prepared before locking.
    std::lock_guard lock(state.device_report_mutex);
    if (state.device_report_started) return;
    auto report = start_background("device report",
                                   [fingerprint = state.fingerprint, client = std::move(client),
                                    token = std::move(*token)] { fingerprint->device_report_task(client, token); });
    // A thread that could not start leaves the gate open for a later restore.
    if (!report) return app_log(fmt::format("device report failed (ignored): {}", report.error().display()));
    state.device_report_started = true;
}

std::string api_error_text(const CoreError& error) {
    if (error.is(CoreError::Kind::Api)) return error.text;
    // API errors keep their own text; any other error is shortened to utf8_prefix of its display
    // text with a limit of 120.
    return utf8_prefix(error.display(), 120);
}

} // namespace bm::app

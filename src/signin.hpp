#pragma once
// Around signing in: keeping the session token, the page's view of the
// player, the once-per-run device report, and the short error text of a
// failed report upload.

#include <optional>
#include <string>

#include "app_state.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "server/api_records.hpp"

namespace bm::app {

struct UserView {
    std::string username;
    std::string nickname;
    std::optional<std::string> avatar_url;
    // False when the token is kept for this run only (the secret store
    // refused it, did not answer, or there is none): the page tells the
    // player once.
    bool remembered = true;
};

// Stores the session's token (a failure is logged as "cannot persist token:
// {}", the token stays usable for the run) and answers the player as the
// page shows them.
UserView persist_session_token(AppState& state, const Session& session);

// With a stored token, starts the device report on a detached thread, at
// most once per run (per state); without one, returns and leaves the chance
// for later.
void start_device_report_once(AppState& state);

// An API error's code; any other error's display text cut to 120 characters.
std::string api_error_text(const CoreError& error);

} // namespace bm::app

template <> struct bm::json::Record<bm::app::UserView> {
    static constexpr std::string_view name = "UserView";
    static constexpr auto fields = std::tuple{
        required("username", &app::UserView::username),
        required("nickname", &app::UserView::nickname),
        optional("avatar_url", &app::UserView::avatar_url),
        required("remembered", &app::UserView::remembered),
    };
};

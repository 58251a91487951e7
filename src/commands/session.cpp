// Session commands: restoring, signing in with a login code, signing out.
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/text.hpp"
#include "commands/handlers.hpp"
#include "commands/records.hpp"
#include "commands/runtime.hpp"
#include "server/api.hpp"
#include "services/config.hpp"
#include "services/log.hpp"
#include "signin.hpp"

namespace bm::commands {

namespace {

std::string before_colon(const std::string& text) { return text.substr(0, text.find(':')); }

} // namespace

Reply restore_session(Call&, const AppStateRef& state) {
    auto& app = *state;
    if (!app.stored_token_usable) return json::OValue();
    const std::string base(server_base(app.config));
    auto store = app.token_store;
    auto token = run_job([store] { return store->get(); });
    if (!token) return std::unexpected(token.error());
    if (!*token) return json::OValue();
    app.remember_own_secret(**token);
    auto user = run_job([base, token = *token] { return ApiClient(base).auth_me(token); });
    if (!user) return std::unexpected(user.error());
    if (*user) {
        run_job([&app] { app::start_device_report_once(app); });
        const User& u = **user;
        return json::to_value(RestoredSession{app::UserView{u.username, u.nickname, user_avatar_url(u)}});
    }
    const CoreError& error = user->error();
    if (error.is(CoreError::Kind::Api) && (error.text == "AUTH" || error.text == "BANNED")) {
        // A refused session is gone for good; a failed clear changes nothing for the page.
        (void)run_job([store] { (void)store->clear(); });
        return json::OValue();
    }
    return json::to_value(RestoredSession{std::nullopt});
}

Reply kook_redeem(Call& call, const AppStateRef& state) {
    auto code_arg = call.arg<std::string>("code");
    if (!code_arg) return std::unexpected(code_arg.error());
    auto& app = *state;
    const auto code = normalize_login_code(*code_arg);
    if (!code) {
        app_log(fmt::format("kook redeem: bad format (len {}), not sent", utf8_length(*code_arg)));
        return std::unexpected(std::string("KOOK_CODE_FORMAT: bad login code format"));
    }
    // Once sent, the code may be spent even when no answer comes back.
    app.remember_own_secret(*code);
    const std::string base(server_base(app.config));
    auto session = run_job([base, code = *code, fingerprint = app.fingerprint]() -> Result<Session> {
        auto device = fingerprint->login_device_report();
        auto result = api_kook_redeem(ApiClient(base), code, device.device_fields);
        if (result && device.snapshot) fingerprint->save_previous_fingerprint(*device.snapshot);
        return result;
    });
    if (!session) return std::unexpected(session.error());
    if (!*session) {
        const std::string text = error_to_ui_string(session->error());
        app_log(fmt::format("kook redeem: failed {}", before_colon(text)));
        return std::unexpected(text);
    }
    app_log("kook redeem: ok");
    app.remember_own_secret((*session)->token);
    auto view = run_job([&app, &session] { return app::persist_session_token(app, **session); });
    if (!view) return std::unexpected(view.error());
    return json::to_value(*view);
}

// Runs on the main thread: the clipboard is read by the main loop, which
// answers through the responder instead of being re-entered here.
Reply kook_clipboard_code(Call& call) {
    auto respond = call.answer_later();
    call.app.clipboard_text([respond](std::optional<std::string> text) {
        std::optional<std::string> code;
        if (text) code = normalize_login_code(*text);
        respond.resolve(code ? nlohmann::json(*code) : nlohmann::json());
    });
    return json::OValue();
}

Reply logout(Call&, const AppStateRef& state) {
    auto& app = *state;
    const std::string base(server_base(app.config));
    auto store = app.token_store;
    // The server is told when it can be; the token goes in every case.
    auto cleared = run_job([store, base] {
        if (auto token = store->get()) (void)api_logout(ApiClient(base), token);
        return store->clear();
    });
    if (!cleared) return std::unexpected(cleared.error());
    if (!*cleared) return std::unexpected(cleared->error());
    return json::OValue();
}

} // namespace bm::commands

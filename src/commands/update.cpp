// Self-update commands.
#include "commands/update.hpp"

#include <fmt/format.h>

#include "base/url.hpp"
#include "base/version.hpp"
#include "commands/events.hpp"
#include "commands/handlers.hpp"
#include "commands/records.hpp"
#include "platform/paths.hpp"
#include "platform/process_id.hpp"
#include "services/log.hpp"

namespace bm::commands {

namespace {

// The update counts as optional only when raw is an object whose "optional" member is the boolean
// true; {"optional":"yes"} or a non-object gives false. Missing notes become an empty string.
UpdateInfo update_info(const update::OfferedUpdate& offer) {
    const auto optional = offer.raw.is_object() ? offer.raw.find("optional") : offer.raw.end();
    return UpdateInfo{offer.version, offer.current, offer.notes.value_or(""),
                      optional != offer.raw.end() && optional->is_boolean() && optional->get<bool>()};
}

} // namespace

// Starts from the defaults for this version and key (empty when none is set), then overrides each
// limit only with a positive value: a limits.check of 0 ms keeps the default check_timeout.
update::UpdaterSettings launcher_update_settings(const app::AppState& state) {
    auto settings = update::build_settings(std::string(kLauncherVersion), state.updater_key.value_or(""));
    const auto set = [](std::chrono::milliseconds& limit, std::chrono::milliseconds given) {
        if (given.count() > 0) limit = given;
    };
    const auto& limits = state.update_limits;
    set(settings.check_timeout, limits.check);
    set(settings.download_timeout, limits.download);
    set(settings.idle_timeout, limits.idle);
    return settings;
}

std::optional<update::OfferedUpdate> find_update(const update::UpdaterSettings& settings,
                                                 const std::vector<std::string>& endpoints) {
    // Said once at start-up (setup): a lookup without a key would only fail.
    if (!update::has_update_key(settings)) return std::nullopt;
    // An endpoint that answers, with an offer or with no update, ends the loop; only failures move
    // on to the next one.
    for (const auto& url : endpoints) {
        auto answer = update::check_endpoint(settings, url);
        if (answer) return std::move(*answer);
        app_log(fmt::format("update check via {} failed (trying next): {}", url_host(url), answer.error()));
    }
    return std::nullopt;
}

// last_ starts a second in the past, more than the 200 ms interval, so the first chunk always
// gives a payload.
UpdateProgressPacer::UpdateProgressPacer(MonotonicClock clock)
    : clock_(std::move(clock)), last_(clock_() - std::chrono::seconds(1)) {}

std::optional<json::OValue> UpdateProgressPacer::on_chunk(std::size_t length, std::optional<std::uint64_t> total) {
    // Counted atomically before the lock, so every chunk counts even when no payload is sent; done
    // includes this chunk, so 1000 already received plus 500 gives 1500.
    const std::uint64_t done = received_.fetch_add(length) + length;
    std::lock_guard lock(last_mu_);
    const auto now = clock_();
    // last_ moves only when a payload is sent: chunks at 0, 150 and 260 ms give payloads at 0 and
    // 260, since 150 is within 200 ms of 0.
    if (now - last_ < kProgressInterval) return std::nullopt;
    last_ = now;
    json::OValue payload = json::OValue::object();
    payload["done"] = done;
    payload["total"] = total ? json::OValue(*total) : json::OValue();
    return payload;
}

// No offer, or every endpoint failing, answers null.
Reply check_update(Call&, const AppStateRef& state) {
    const auto offer = find_update(launcher_update_settings(*state), state->update_endpoints);
    if (!offer) return json::OValue();
    return json::to_value(update_info(*offer));
}

Reply install_update(Call& call, const AppStateRef& state) {
    // Two installers must never run at once: the second would replace files
    // the first is writing.
    if (state->update_installing.exchange(true)) return std::unexpected(std::string("BUSY"));
    struct Release {
        std::atomic<bool>& installing;
        ~Release() { installing = false; }
    } release{state->update_installing};

    // The offer is looked up again here, so the downloaded package is what the endpoints offer
    // now; with no offer the answer is null.
    const update::UpdaterSettings settings = launcher_update_settings(*state);
    const auto offer = find_update(settings, state->update_endpoints);
    if (!offer) return json::OValue();

    const auto staging = call.app.data_dir();
    if (!staging) return std::unexpected(staging.error().display());
    UpdateProgressPacer pacer;
    const shell::AppHandle app = call.app;
    auto package =
        update::download_package(settings, *offer,
                                 {.on_chunk =
                                      [&](std::size_t length, std::optional<std::uint64_t> total) {
                                          if (auto payload = pacer.on_chunk(length, total))
                                              emit_event(app, "update-progress", *payload);
                                      },
                                  .on_finished =
                                      [&] {
                                          emit_event(app, "update-progress", json::OValue{{"phase", "installing"}});
                                      }},
                                 *staging);
    if (!package) return std::unexpected(package.error());
    // A package that is not started is the launcher's own leftover.
    auto give_up = [&package](std::string text) {
        update::discard_package(*package);
        return std::unexpected(std::move(text));
    };
    if (auto ok = update::verify_package(settings, *offer, *package); !ok) return give_up(ok.error());
    // The installer is given this executable's path and process id.
    const auto launcher = platform::executable_path();
    if (!launcher) return give_up(launcher.error().display());
    if (auto started =
            update::start_installer(*package, update::installer_arguments(*launcher, platform::current_process_id()));
        !started)
        return give_up(started.error());

    // The installer replaces this program: end now, with no answer, and let
    // the installer start the new version.
    // The page gets no answer: the responder is kept for the rest of the
    // process, so dropping it cannot send "ended without an answer".
    new shell::Responder(call.answer_later());
    call.app.exit(0);
    return json::OValue();
}

} // namespace bm::commands

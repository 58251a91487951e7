// Runtime prerequisite and game settings commands.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.hpp"
#include "commands/handlers.hpp"
#include "commands/records.hpp"
#include "commands/runtime.hpp"
#include "download_preparation.hpp"
#include "launch/game_settings.hpp"
#include "launch/runtime.hpp"
#include "platform/file.hpp"
#include "services/context.hpp"
#include "services/log.hpp"
#include "services/settings.hpp"

namespace bm::commands {

namespace {

std::string shown_code(const std::optional<std::int64_t>& code) {
    return code ? fmt::format("Some({})", *code) : std::string("None");
}

std::string shown_version(const std::optional<std::uint32_t>& version) {
    return version ? fmt::format("Some({})", *version) : std::string("None");
}

bool is_existing_file(const std::filesystem::path& p) {
    auto attrs = platform::file_attrs(p);
    return attrs && attrs->regular;
}

// What the game would reset about its settings file; none also when the
// game's log folder, and so the file's place, is unknown.
std::optional<GameSettingsIssue> settings_file_issue() {
    const auto path = game_settings_path();
    if (!path) return std::nullopt;
    return check_game_settings(*path);
}

} // namespace

Reply runtime_check(Call&, const AppStateRef& state) {
    auto dir = app::managed_game_dir(*state);
    if (!dir) return std::unexpected(dir.error());
    // The first check of a fresh system makes the game's Wine prefix, which
    // takes a while; the page waits on this answer with its button busy.
    auto check = run_core_job([dir = *dir]() -> Result<RuntimeCheck> {
        auto missing = check_missing_runtimes(dir);
        if (!missing) {
            app_log(fmt::format("runtime check: {}", missing.error().display()));
            return fail(std::move(missing.error()));
        }
        RuntimeCheck out{std::move(*missing), is_existing_file(runtime_installer_path(dir))};
        if (!out.missing.empty()) {
            app_log(fmt::format("runtime check: missing {}", fmt::join(out.missing, ",")));
            set_context("runtime", {{"missing", out.missing}});
        }
        return out;
    });
    if (!check) return std::unexpected(check.error());
    return json::to_value(*check);
}

// The installer runs only when the game manifest vouches for its bytes, so
// the manifest is asked first; without it the installer is not started.
Reply runtime_install(Call&, const AppStateRef& state) {
    const auto& app = state;
    auto dir = app::managed_game_dir(*app);
    if (!dir) return std::unexpected(dir.error());
    auto installed = run_job([app, dir = *dir] {
        app_log("runtime install: starting UE4PrereqSetup_x64.exe");
        RuntimeInstallOptions options;
        if (auto manifest = app::load_manifest(*app))
            options.expected_sha256 = runtime_installer_sha256(*manifest);
        else
            options.manifest_error = manifest.error().display();
        auto r = install_runtimes(dir, options);
        app_log(fmt::format("runtime install: result={} code={} {}s, still missing: {}", r.result, shown_code(r.code),
                            r.secs,
                            r.missing.empty() ? std::string("none") : fmt::format("{}", fmt::join(r.missing, ","))));
        auto section = nlohmann::json::parse(r.to_json(), nullptr, false);
        set_context("runtime", section.is_discarded() ? nlohmann::json() : std::move(section));
        return r;
    });
    if (!installed) return std::unexpected(installed.error());
    return installed->to_value();
}

Reply settings_check(Call&, const AppStateRef& state) {
    const auto issue = settings_file_issue();
    if (!issue) return json::OValue();
    // The player already chose to leave the file in exactly this state.
    if (load_settings(state->settings_path).settings_dismissed == issue->token) return json::OValue();
    app_log(fmt::format("game settings: readonly={} version={} (expected {})", issue->readonly,
                        shown_version(issue->version), EXPECTED_SETTINGS_VERSION));
    return json::to_value(GameSettingsCheck{issue->readonly, issue->version, EXPECTED_SETTINGS_VERSION});
}

Reply settings_dismiss(Call&, const AppStateRef& state) {
    const auto issue = settings_file_issue();
    if (!issue) return json::OValue();
    // A lost dismissal (a failed save, a file that could not be read and is
    // left as it was) only means the file is reported again next time.
    (void)update_settings(state->settings_path,
                          [&](Settings& settings) { settings.settings_dismissed = issue->token; });
    app_log("game settings: player chose to leave it");
    return json::OValue();
}

Reply settings_fix(Call&) {
    const auto path = game_settings_path();
    if (!path) return std::unexpected(std::string("NO_LOGS_DIR"));
    auto backup = fix_game_settings(*path);
    if (!backup) return std::unexpected(error_to_ui_string(backup.error()));
    const std::string name = replace_invalid_utf8(backup->filename().string());
    app_log(fmt::format("game settings: player chose backup -> {}", name));
    return json::OValue(name);
}

} // namespace bm::commands

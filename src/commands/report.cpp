// Report preview commands (the submission is in report_submit.cpp).
#include "commands/handlers.hpp"

#include "base/error.hpp"
#include "launch/gamelogs.hpp"
#include "report/preview.hpp"

namespace bm::commands {

namespace {

// What both preview commands resolve before asking the report builder.
// Without a game log folder (no Wine prefix yet) the report still goes out
// with the launcher's own part, so the lists are made with empty paths.
struct PreviewInputs {
    std::filesystem::path log_dir;
    std::filesystem::path crash_dir;
    std::optional<std::filesystem::path> game_dir;
};

PreviewInputs preview_inputs(const app::AppState& state) {
    PreviewInputs in{{}, {}, app::current_game_dir(state)};
    if (const auto log_dir = game_log_dir()) {
        in.log_dir = *log_dir;
        in.crash_dir = crash_dir(*log_dir);
    }
    return in;
}

} // namespace

Reply report_preview(Call& call, const AppStateRef& state) {
    auto include_crash = call.arg<bool>("includeCrash");
    if (!include_crash) return std::unexpected(include_crash.error());
    const auto in = preview_inputs(*state);
    return preview_entries_json(report_preview_items(in.log_dir, in.crash_dir, *include_crash, in.game_dir));
}

Reply report_preview_content(Call& call, const AppStateRef& state) {
    auto include_crash = call.arg<bool>("includeCrash");
    if (!include_crash) return std::unexpected(include_crash.error());
    auto name = call.arg<std::string>("name");
    if (!name) return std::unexpected(name.error());
    const auto in = preview_inputs(*state);
    // Shown as it would be sent: without this run's login codes and tokens
    // (the token store is not asked on this thread; a token in use was
    // restored or received in this run and is among them).
    auto text = preview_report_item(in.log_dir, in.crash_dir, *include_crash, in.game_dir, *name, kPreviewLines,
                                    redaction_rules().with_known_secrets(state->own_secrets()));
    if (!text) return std::unexpected(error_to_ui_string(text.error()));
    return json::OValue(std::move(*text));
}

} // namespace bm::commands

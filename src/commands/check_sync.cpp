// Check and sync commands: checking the game files, bringing them up to
// date, and the local and offered releases.
#include "commands/handlers.hpp"

#include "commands/progress.hpp"
#include "files/verify.hpp"
#include "platform/env.hpp"
#include "server/api.hpp"

namespace bm::commands {

Reply check_game(Call& call) { return not_built(call); }
Reply sync_game(Call& call) {
    auto state = call.state();
    if (!state) return std::unexpected(state.error());
    auto full = call.arg<bool>("full");
    if (!full) return std::unexpected(full.error());
    // Switched off for this run: one closing event and no busy flag, so it
    // answers even while a download runs.
    if (platform::env("QUILLANE_NO_SYNC")) {
        ProgressSink(call.app, "progress").finish();
        return json::OValue("skipped: QUILLANE_NO_SYNC");
    }
    return not_built(call);
}
Reply game_update_available(Call& call) { return not_built(call); }

// The release last synchronised completely into the game folder; it also
// puts the request header in step with it. Without a game folder the header
// is left as it is.
Reply game_release(Call& call) {
    auto state = call.state();
    if (!state) return std::unexpected(state.error());
    const auto dir = app::current_game_dir(**state);
    if (!dir) return json::OValue();
    const std::optional<std::string> release = load_verify_cache(*dir).release;
    set_game_release(release);
    return json::to_value(release);
}

} // namespace bm::commands

/*
 * Builds argument-decoding failures worded like the shell's own, and fetches the registered
 * AppState for a call, naming the command when none is managed.
 */
#include "commands/call.hpp"

namespace bm::commands {

std::string invalid_args(std::string_view command, std::string_view key, std::string_view why) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, why);
}

std::expected<std::shared_ptr<app::AppState>, std::string> Call::state() const {
    auto state = app.state<app::AppState>();
    if (!state)
        return std::unexpected(fmt::format(
            "state not managed for field `state` on command `{}`. You must call `.manage()` before using this command",
            name));
    return state;
}

} // namespace bm::commands

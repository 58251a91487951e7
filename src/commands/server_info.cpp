// Server information commands: news, server status, the relay check, the
// launcher's own facts, and opening links.
#include "commands/handlers.hpp"

#include "base/config.hpp"
#include "commands/records.hpp"

#ifndef BM_VERSION
#define BM_VERSION "26.1115.1"
#endif

namespace bm::commands {

Reply news(Call& call) { return not_built(call); }
Reply net_status(Call& call) { return not_built(call); }
Reply relay_check(Call& call) { return not_built(call); }
Reply open_link(Call& call) { return not_built(call); }

// The game folder only: an installation target is not shown here.
Reply app_info(Call& call) {
    auto state = call.state();
    if (!state) return std::unexpected(state.error());
    const auto dir = app::current_game_dir(**state);
    return json::to_value(AppInfo{BM_VERSION, dir ? app::display_path(*dir) : std::string()});
}

Reply server_host(Call& call) {
    auto state = call.state();
    if (!state) return std::unexpected(state.error());
    return json::OValue(std::string(server_base((*state)->config)));
}

} // namespace bm::commands

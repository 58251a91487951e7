// Install commands: previewing, running and pausing the game's download.
#include "commands/handlers.hpp"

namespace bm::commands {

Reply install_info(Call& call) { return not_built(call); }
Reply start_download(Call& call) { return not_built(call); }

// Only raises the flag: the running job notices it between buffers and
// answers "CANCELLED" itself; with nothing running the flag waits for the
// next job, which clears it.
Reply pause_download(Call& call) {
    auto state = call.state();
    if (!state) return std::unexpected(state.error());
    (*state)->download_pause->store(true, std::memory_order_relaxed);
    return json::OValue();
}

} // namespace bm::commands

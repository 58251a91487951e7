// Copy commands: copying an existing game folder into one of the launcher's own.
#include "commands/handlers.hpp"

namespace bm::commands {

Reply pick_copy_target(Call& call) { return not_built(call); }
Reply copy_plan(Call& call) { return not_built(call); }
Reply start_copy(Call& call) { return not_built(call); }

// Only raises the flag, seen by a running copy or move at its next step.
Reply cancel_copy(Call& call) {
    auto state = call.state();
    if (!state) return std::unexpected(state.error());
    (*state)->copy_cancel->store(true, std::memory_order_relaxed);
    return json::OValue();
}

} // namespace bm::commands

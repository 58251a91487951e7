// Move commands: previewing and moving the managed game folder.
#include "commands/handlers.hpp"

namespace bm::commands {

Reply pick_move_target(Call& call) { return not_built(call); }
Reply move_game(Call& call) { return not_built(call); }

} // namespace bm::commands

// Game-folder commands: where the game is, choosing it, showing it.
#include "commands/handlers.hpp"

namespace bm::commands {

Reply game_dir_info(Call& call) { return not_built(call); }
Reply use_game_dir(Call& call) { return not_built(call); }
Reply pick_game_dir(Call& call) { return not_built(call); }
Reply pick_install_parent(Call& call) { return not_built(call); }
Reply open_game_dir(Call& call) { return not_built(call); }

} // namespace bm::commands

// Launch commands: starting the game and asking whether it runs.
#include "commands/handlers.hpp"

namespace bm::commands {

Reply launch_game(Call& call) { return not_built(call); }
Reply game_is_running(Call& call) { return not_built(call); }

} // namespace bm::commands

// Uninstall commands: previewing and deleting a launcher-made installation.
#include "commands/handlers.hpp"

namespace bm::commands {

Reply uninstall_info(Call& call) { return not_built(call); }
Reply uninstall_game(Call& call) { return not_built(call); }

} // namespace bm::commands

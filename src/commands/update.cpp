// Self-update commands.
#include "commands/handlers.hpp"

namespace bm::commands {

Reply check_update(Call& call) { return not_built(call); }
Reply install_update(Call& call) { return not_built(call); }

} // namespace bm::commands

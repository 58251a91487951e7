// Runtime prerequisite and game settings commands.
#include "commands/handlers.hpp"

namespace bm::commands {

Reply runtime_check(Call& call) { return not_built(call); }
Reply runtime_install(Call& call) { return not_built(call); }
Reply settings_check(Call& call) { return not_built(call); }
Reply settings_dismiss(Call& call) { return not_built(call); }
Reply settings_fix(Call& call) { return not_built(call); }

} // namespace bm::commands

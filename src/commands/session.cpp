// Session commands: restoring, signing in with a login code, signing out.
#include "commands/handlers.hpp"

namespace bm::commands {

Reply restore_session(Call& call) { return not_built(call); }
Reply kook_redeem(Call& call) { return not_built(call); }
Reply kook_clipboard_code(Call& call) { return not_built(call); }
Reply logout(Call& call) { return not_built(call); }

} // namespace bm::commands

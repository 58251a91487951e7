// Report preview commands and the report submission.
#include "commands/handlers.hpp"

namespace bm::commands {

Reply report_preview(Call& call) { return not_built(call); }
Reply report_preview_content(Call& call) { return not_built(call); }
Reply report_submit(Call& call) { return not_built(call); }

} // namespace bm::commands

/*
 * Formats an optional clone refusal as the page's problem text; none stays none.
 */
#include "commands/records.hpp"

namespace bm::commands {

std::optional<std::string> problem_text(const std::optional<CloneError>& problem) {
    if (!problem) return std::nullopt;
    return error_to_ui_string(CoreError::from_clone(*problem));
}

} // namespace bm::commands

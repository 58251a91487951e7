/*
 * Serializes payloads to JSON text for the application handle; the copy progress callback holds
 * its own handle, so it outlives the calling command.
 */
#include "commands/events.hpp"

#include "commands/records.hpp"

namespace bm::commands {

void emit_event(const shell::AppHandle& app, std::string_view event, const json::OValue& payload) {
    app.emit_json_text(event, json::dump(payload));
}

CopyProgressFn emit_copy_progress(shell::AppHandle app) {
    return [app = std::move(app)](const CopyProgress& p) { emit_event(app, "copy-progress", json::to_value(p)); };
}

} // namespace bm::commands

#pragma once
// Events to every window of whichever host runs the commands.

#include <string_view>

#include "base/json.hpp"
#include "folders/copy.hpp"
#include "shell/shell.hpp"

namespace bm::commands {

// Sends `payload` (a record keeps its member order) under `event`; a send
// that cannot be made is dropped.
void emit_event(const shell::AppHandle& app, std::string_view event, const json::OValue& payload);

// The copy and move jobs' progress callback: one "copy-progress" event per
// call, the record as the copy engine gave it (the engine paces its calls).
CopyProgressFn emit_copy_progress(shell::AppHandle app);

} // namespace bm::commands

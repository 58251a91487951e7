#pragma once

namespace bm::app {

// The process entry: identity, configuration, shell assembly and event loop.
// Returns the process exit code.
int run_entry();

} // namespace bm::app

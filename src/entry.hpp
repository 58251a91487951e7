#pragma once

#include <filesystem>

namespace bm::app {

// launcher.json beside the executable; the relative name when the
// executable's folder cannot be determined.
std::filesystem::path launcher_config_path();

// The process entry: identity, configuration, shell assembly and event loop.
// Returns the process exit code.
int run_entry();

} // namespace bm::app

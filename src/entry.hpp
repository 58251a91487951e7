#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace bm::app {

// launcher.json beside the executable; the relative name when the
// executable's folder cannot be determined.
std::filesystem::path launcher_config_path();

// Runs in the running instance when the program is launched again: brings
// the main window back (unminimise, show, focus). The second launch's
// arguments and folder are not used.
void on_second_instance(shell::AppHandle& app, std::vector<std::string> args, std::string cwd);

// The process entry: identity, configuration, shell assembly and event loop.
// Returns the process exit code.
int run_entry();

} // namespace bm::app

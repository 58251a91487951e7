#pragma once

#include <filesystem>
#include <functional>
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
void on_second_instance(shell::AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);

// Called with the built window's handle just before the event loop runs.
using WindowBuiltHook = std::function<void(shell::AppHandle)>;

// The process entry: identity, configuration, shell assembly and event loop.
// Returns the process exit code. The launcher passes no hook; test builds
// attach their page driver through it.
int run_entry(const WindowBuiltHook& on_window_built = {});

// Ends the process with `code` once the jobs still running have had a short
// while to finish; what run_entry returned goes here.
[[noreturn]] void end_process(int code);

} // namespace bm::app

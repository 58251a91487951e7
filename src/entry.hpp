#pragma once

#include <chrono>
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

// Enough for an endpoint-list refresh, a probe, an upload or a command's job
// that is under way to finish; one stuck longer on the network is cut off.
inline constexpr std::chrono::seconds kBackgroundExitWait{3};

// The longest a launcher keeps the single-instance guard once its window has
// closed: its page's end, then its jobs' (end_process).
inline constexpr std::chrono::seconds kLongestClose = shell::kLongestPageEnd + kBackgroundExitWait;

// How long a start waits for a launcher that holds the guard and does not
// answer: one closing is waited out, with room for what no wait bounds (the
// window's and the process's own end, a machine busy with other work).
inline constexpr std::chrono::seconds kInstanceWait = kLongestClose + std::chrono::seconds(5);

// Ends the process with `code` once the jobs still running have had
// kBackgroundExitWait to finish; what run_entry returned goes here.
[[noreturn]] void end_process(int code);

} // namespace bm::app

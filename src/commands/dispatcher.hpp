#pragma once
// The page's one entry to the backend: the table of the 42 commands and the
// dispatcher that runs them, inline on the main thread or as a task.

#include <span>
#include <string_view>

#include "commands/call.hpp"
#include "shell/shell.hpp"

namespace bm::commands {

// Inline commands answer before the dispatcher returns and may do only
// bounded work; task commands run on the task pool and hand what blocks to
// run_job.
enum class Runs { Inline, Task };

// One command: its name, how it runs, and its body (exactly one of the two
// handlers is set).
struct CommandEntry {
    std::string_view name;
    Runs runs;
    Handler handler = nullptr;
    StateHandler state_handler = nullptr;

    constexpr CommandEntry(std::string_view n, Runs r, Handler h) : name(n), runs(r), handler(h) {}
    constexpr CommandEntry(std::string_view n, Runs r, StateHandler h) : name(n), runs(r), state_handler(h) {}
};

std::span<const CommandEntry> command_table();
// The entry whose name is exactly `name` (bytes, case, length), if any.
const CommandEntry* find_command(std::string_view name);

// The shell's command handler. Returns false, without answering, for a name
// that is not a command (the shell then answers "Command {} not found").
// Every command it takes answers exactly once, also when its body throws.
bool invoke_handler(shell::AppHandle& app, shell::Command& command);

// Runs `command` as `entry` says: inline, answered before returning, or as a
// task.
void run_command(const CommandEntry& entry, shell::AppHandle& app, shell::Command& command);

} // namespace bm::commands

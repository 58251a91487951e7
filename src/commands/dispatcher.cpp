// How to add or build a command:
//  - its body goes in the group file of src/commands/ named beside its
//    declaration in handlers.hpp;
//  - a body that works on the application state takes it as its second
//    parameter (the dispatcher fetches it, and answers the failure when none
//    is registered); it reads `call.arg<T>("key")` first, in the order of its
//    arguments, and returns a Reply: json::to_value(record),
//    a plain value, json::OValue() for null, or std::unexpected(text);
//  - a task body hands file, network, process and folder-picker work to
//    run_job (runtime.hpp), after copying what it needs out of AppState;
//  - events go out through emit_event (events.hpp), progress through a
//    ProgressSink (progress.hpp); records are in records.hpp, and every path
//    the page sees is app::display_path of it;
//  - a long game-folder command holds app::acquire_busy's guard as a local:
//    it is released when the body returns, before the answer leaves;
//  - tests drive commands through tests/support/command_harness.hpp
//    (call_command in-process, or the command_host process);
//  - a new command name also needs its line in the table below (name,
//    Inline or Task, handler). Nothing else changes.
#include "commands/dispatcher.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <fmt/format.h>
#include <optional>
#include <string_view>
#include <utility>

#include "base/text.hpp"
#include "commands/handlers.hpp"
#include "commands/runtime.hpp"
#include "services/log.hpp"

namespace bm::commands {

namespace {

constexpr auto I = Runs::Inline;
constexpr auto T = Runs::Task;

constexpr std::array<CommandEntry, 42> kCommands{{
    {"game_dir_info", T, game_dir_info},
    {"use_game_dir", T, use_game_dir},
    {"pick_game_dir", T, pick_game_dir},
    {"pick_install_parent", T, pick_install_parent},
    {"open_game_dir", I, open_game_dir},
    {"install_info", T, install_info},
    {"start_download", T, start_download},
    {"pause_download", I, pause_download},
    {"check_game", T, check_game},
    {"sync_game", T, sync_game},
    {"game_update_available", T, game_update_available},
    {"game_release", I, game_release},
    {"pick_copy_target", T, pick_copy_target},
    {"copy_plan", T, copy_plan},
    {"start_copy", T, start_copy},
    {"cancel_copy", I, cancel_copy},
    {"pick_move_target", T, pick_move_target},
    {"move_game", T, move_game},
    {"uninstall_info", T, uninstall_info},
    {"uninstall_game", T, uninstall_game},
    {"runtime_check", T, runtime_check},
    {"runtime_install", T, runtime_install},
    {"settings_check", I, settings_check},
    {"settings_dismiss", I, settings_dismiss},
    {"settings_fix", I, settings_fix},
    {"launch_game", T, launch_game},
    {"game_is_running", T, game_is_running},
    {"restore_session", T, restore_session},
    {"kook_redeem", T, kook_redeem},
    {"kook_clipboard_code", I, kook_clipboard_code},
    {"logout", T, logout},
    {"news", T, news},
    {"net_status", T, net_status},
    {"relay_check", T, relay_check},
    {"app_info", I, app_info},
    {"server_host", I, server_host},
    {"open_link", I, open_link},
    {"report_preview", I, report_preview},
    {"report_preview_content", I, report_preview_content},
    {"report_submit", T, report_submit},
    {"check_update", T, check_update},
    {"install_update", T, install_update},
}};

// The jobs whose failures the page tells in words of its own: their text is
// kept in the log, where a problem report finds the cause. A stop asked for
// by the player is no failure. (The launch logs its own.)
constexpr std::array<std::string_view, 4> kCommandsLoggingFailures{"check_game", "sync_game", "start_download",
                                                                   "install_update"};
constexpr std::size_t kLoggedFailureTextChars = 2000;

void log_failure(std::string_view name, std::string_view text) {
    if (text.starts_with("CANCELLED") ||
        std::ranges::find(kCommandsLoggingFailures, name) == kCommandsLoggingFailures.end())
        return;
    app_log(fmt::format("{} failed: {}", name, utf8_prefix(text, kLoggedFailureTextChars)));
}

// The body of the command, with the application state when it takes it.
Reply run_body(const CommandEntry& entry, Call& call) {
    if (entry.handler != nullptr) return entry.handler(call);
    auto state = call.state();
    if (!state) return std::unexpected(state.error());
    return entry.state_handler(call, *state);
}

// Runs the body and answers; the body's locals (a busy guard among them)
// are gone before the answer leaves.
void run_and_answer(const CommandEntry& entry, Call& call, std::uint64_t id) {
    std::optional<Reply> reply;
    try {
        reply = run_body(entry, call);
    } catch (...) {
        reply = std::unexpected(panic_text(id, std::current_exception()));
    }
    if (call.deferred && reply->has_value()) return;
    if (*reply) {
        call.respond.resolve_json_text(json::dump(**reply));
        return;
    }
    log_failure(call.name, reply->error());
    call.respond.reject(std::move(reply->error()));
}

} // namespace

std::span<const CommandEntry> command_table() { return kCommands; }

const CommandEntry* find_command(std::string_view name) {
    for (const auto& entry : kCommands)
        if (entry.name == name) return &entry;
    return nullptr;
}

bool invoke_handler(shell::AppHandle& app, shell::Command& command) {
    const CommandEntry* entry = find_command(command.name);
    if (entry == nullptr) return false;
    run_command(*entry, app, command);
    return true;
}

void run_command(const CommandEntry& entry, shell::AppHandle& app, shell::Command& command) {
    Call call{app, command.name, std::move(command.args), command.respond};
    const std::uint64_t id = next_task_id();
    if (entry.runs == Runs::Inline) return run_and_answer(entry, call, id);
    if (!task_pool().submit([entry, call = std::move(call), id]() mutable { run_and_answer(entry, call, id); }))
        command.respond.reject(std::string(kNoWorker));
}

} // namespace bm::commands

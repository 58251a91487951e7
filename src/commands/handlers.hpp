/*
 * Declares the command bodies that the dispatcher's table points to. Two signatures exist: most
 * take the Call and an AppStateRef, matching CommandEntry's StateHandler constructor, while a few
 * take only the Call and run without the dispatcher fetching any application state. Each returns a
 * Reply, a JSON value on success or error text that the dispatcher rejects the command with. A
 * body's signature thus decides whether a missing state is answered by the dispatcher or left to
 * the body itself.
 */
#pragma once
// Every command body, by the file of its group. The dispatcher's table
// (dispatcher.cpp) names each of them once; a group file defines its
// handlers.

#include "commands/call.hpp"

namespace bm::commands {

// game_folder.cpp
Reply game_dir_info(Call& call, const AppStateRef& state);
Reply use_game_dir(Call& call, const AppStateRef& state);
Reply pick_game_dir(Call& call, const AppStateRef& state);
Reply pick_install_parent(Call& call, const AppStateRef& state);
Reply open_game_dir(Call& call, const AppStateRef& state);

// install.cpp
Reply install_info(Call& call, const AppStateRef& state);
Reply start_download(Call& call, const AppStateRef& state);
Reply pause_download(Call& call, const AppStateRef& state);

// check_sync.cpp
Reply check_game(Call& call, const AppStateRef& state);
Reply sync_game(Call& call, const AppStateRef& state);
Reply game_update_available(Call& call, const AppStateRef& state);
Reply game_release(Call& call, const AppStateRef& state);

// copy.cpp
Reply pick_copy_target(Call& call, const AppStateRef& state);
Reply copy_plan(Call& call, const AppStateRef& state);
Reply start_copy(Call& call, const AppStateRef& state);
// Raises the same copy_cancel flag that start_copy and move_game clear and hand to their jobs.
Reply cancel_copy(Call& call, const AppStateRef& state);

// move.cpp
Reply pick_move_target(Call& call, const AppStateRef& state);
Reply move_game(Call& call, const AppStateRef& state);

// uninstall.cpp
Reply uninstall_info(Call& call, const AppStateRef& state);
Reply uninstall_game(Call& call, const AppStateRef& state);

// runtime_settings.cpp
Reply runtime_check(Call& call, const AppStateRef& state);
Reply runtime_install(Call& call, const AppStateRef& state);
Reply settings_check(Call& call, const AppStateRef& state);
Reply settings_dismiss(Call& call, const AppStateRef& state);
// Takes only the Call, so it runs even when no application state is registered.
Reply settings_fix(Call& call);

// launch.cpp
Reply launch_game(Call& call, const AppStateRef& state);
// Takes only the Call: it reads call.state() itself and falls back to the default executable name
// when there is none.
Reply game_is_running(Call& call);

// session.cpp
Reply restore_session(Call& call, const AppStateRef& state);
Reply kook_redeem(Call& call, const AppStateRef& state);
Reply kook_clipboard_code(Call& call);
Reply logout(Call& call, const AppStateRef& state);

// server_info.cpp
Reply news(Call& call, const AppStateRef& state);
Reply net_status(Call& call, const AppStateRef& state);
Reply relay_check(Call& call, const AppStateRef& state);
Reply app_info(Call& call, const AppStateRef& state);
Reply server_host(Call& call, const AppStateRef& state);
Reply open_link(Call& call);

// report.cpp
Reply report_preview(Call& call, const AppStateRef& state);
Reply report_preview_content(Call& call, const AppStateRef& state);

// report_submit.cpp
Reply report_submit(Call& call, const AppStateRef& state);

// update.cpp
Reply check_update(Call& call, const AppStateRef& state);
Reply install_update(Call& call, const AppStateRef& state);

} // namespace bm::commands

#pragma once
// Every command body, by the file of its group. The dispatcher's table
// (dispatcher.cpp) names each of them once; a group file defines its
// handlers.

#include "commands/call.hpp"

namespace bm::commands {

// game_folder.cpp
Reply game_dir_info(Call& call);
Reply use_game_dir(Call& call);
Reply pick_game_dir(Call& call);
Reply pick_install_parent(Call& call);
Reply open_game_dir(Call& call);

// install.cpp
Reply install_info(Call& call);
Reply start_download(Call& call);
Reply pause_download(Call& call);

// check_sync.cpp
Reply check_game(Call& call);
Reply sync_game(Call& call);
Reply game_update_available(Call& call);
Reply game_release(Call& call);

// copy.cpp
Reply pick_copy_target(Call& call);
Reply copy_plan(Call& call);
Reply start_copy(Call& call);
Reply cancel_copy(Call& call);

// move.cpp
Reply pick_move_target(Call& call);
Reply move_game(Call& call);

// uninstall.cpp
Reply uninstall_info(Call& call);
Reply uninstall_game(Call& call);

// runtime_settings.cpp
Reply runtime_check(Call& call);
Reply runtime_install(Call& call);
Reply settings_check(Call& call);
Reply settings_dismiss(Call& call);
Reply settings_fix(Call& call);

// launch.cpp
Reply launch_game(Call& call);
Reply game_is_running(Call& call);

// session.cpp
Reply restore_session(Call& call);
Reply kook_redeem(Call& call);
Reply kook_clipboard_code(Call& call);
Reply logout(Call& call);

// server_info.cpp
Reply news(Call& call);
Reply net_status(Call& call);
Reply relay_check(Call& call);
Reply app_info(Call& call);
Reply server_host(Call& call);
Reply open_link(Call& call);

// report.cpp
Reply report_preview(Call& call);
Reply report_preview_content(Call& call);

// report_submit.cpp
Reply report_submit(Call& call);

// update.cpp
Reply check_update(Call& call);
Reply install_update(Call& call);

} // namespace bm::commands

#pragma once
// "Is a program running" without a task-list program: a scan of /proc.

#include <string_view>

namespace bm::platform {

// True when some process of ours (running as our user: another user's game
// on a shared machine is not the player's) has an executable (/proc/N/exe)
// or first argument (/proc/N/cmdline, which is what a Wine-run program
// shows) with the file name `exe_name`, compared without regard to ASCII
// case; '/' and '\' both end a folder in the argument. The comm field is not
// used: it is cut to 15 characters. A /proc that cannot be read counts as
// nothing running.
bool process_running(std::string_view exe_name);

} // namespace bm::platform

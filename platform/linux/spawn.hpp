#pragma once
// Inside the Linux layer: the one way a child process is started.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace bm::platform::detail {

// Our environment with the overlay applied: a name of the overlay replaces
// ours, the rest is kept in its order.
std::vector<std::string> merged_environment(const std::map<std::string, std::string>& overlay);

// posix_spawn of argv[0] (a path) with a clean signal state, in a process
// group (or with `new_session`, a session) of its own; `stdin_fd`,
// `stdout_fd` and `stderr_fd` replace ours when not -1.
Result<int> spawn_child(std::vector<std::string> argv, std::vector<std::string> env, const std::filesystem::path& cwd,
                        bool new_session = false, int stdin_fd = -1, int stdout_fd = -1, int stderr_fd = -1);

} // namespace bm::platform::detail

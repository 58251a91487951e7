#pragma once
// The shell's folder picker as the game-folder commands show it.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "commands/call.hpp"

namespace bm::commands {

// Shows the picker titled `title` on a blocking worker and waits: the chosen
// folder, none when the player closed it, or the picker's own failure text.
std::expected<std::optional<std::filesystem::path>, std::string> pick_folder_job(const Call& call, const char* title);

} // namespace bm::commands

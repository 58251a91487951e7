#pragma once
// Moving a managed installation to a new folder: a rename when the
// filesystem allows, else a copy and a delete. Runs on one blocking worker
// under the busy guard.

#include <atomic>
#include <filesystem>
#include <functional>
#include <string_view>

#include "base/error.hpp"
#include "folders/copy.hpp"

namespace bm {

enum class MoveOutcome { Renamed, Copied, CopiedOldLeft };
// "renamed", "copied", "copied_old_left": the command's answer.
std::string_view move_outcome_name(MoveOutcome o);

// Makes the new folder the one the launcher remembers (settings.json).
using MoveRecordFn = std::function<Status(const std::filesystem::path& new_dir)>;

// A copy is followed by the delete of the old folder only when that loses
// nothing: the player's set-aside paks and DLLs are carried over, and any
// other file the copy left out (crash dumps, logs, *.tmp) keeps the old
// folder (CopiedOldLeft), which then loses its managed marker so only one
// installation is the launcher's. `record` runs once the new folder is
// complete and before the old one is touched: a move cut short by a crash
// during the delete is then still found at its new place (and start-up
// finishes the delete, see resolve_game_dir). A failed record ends the move
// with its error, the old folder kept as it was. A retried move whose delete
// was cut short finishes it.
Result<MoveOutcome> move_game_dir(const std::filesystem::path& from, const std::filesystem::path& to,
                                  const CopyOptions& options, const CopyProgressFn& progress,
                                  const std::atomic<bool>& cancel, const MoveRecordFn& record = {});

} // namespace bm

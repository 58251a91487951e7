#pragma once
// Moving a managed installation to a new folder: a rename when the
// filesystem allows, else a copy and a delete. Runs on one blocking worker
// under the busy guard.

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "folders/copy.hpp"
#include "folders/game_folder.hpp"

namespace bm {

enum class MoveOutcome { Renamed, Copied, CopiedOldLeft };
// "renamed", "copied", "copied_old_left": the command's answer.
std::string_view move_outcome_name(MoveOutcome o);

// Makes the new folder the one the launcher remembers (settings.json, its
// new name flushed to disk before it returns).
using MoveRecordFn = std::function<Status(const std::filesystem::path& new_dir)>;

// The note of a move under way, `move-pending.json` in the data folder: it
// is on disk before the game folder changes place and goes once the launcher
// remembers the new place, so a kill or a power cut in between is settled by
// the next start (settle_pending_move).
inline constexpr std::string_view kPendingMoveFile = "move-pending.json";

struct PendingMove {
    std::filesystem::path from;
    std::filesystem::path to;
};

// A copy is followed by the delete of the old folder only when that loses
// nothing: the player's set-aside paks and DLLs are carried over, and any
// other file the copy left out (crash dumps, logs, *.tmp) keeps the old
// folder (CopiedOldLeft), which then loses its managed marker so only one
// installation is the launcher's. `record` runs once the new folder is
// complete and before the old one is touched: a move cut short by a crash
// during the delete is then still found at its new place (and start-up
// finishes the delete, see resolve_game_dir). A failed record ends the move
// with its error and the old folder as it was (a renamed folder is renamed
// back). A retried move whose delete was cut short finishes it.
// `pending`, unless empty, is where the pending-move note is kept; a note
// that cannot be written refuses the move before anything changes.
Result<MoveOutcome> move_game_dir(const GameFolder& from, const GameFolder& to, const CopyOptions& options,
                                  const CopyProgressFn& progress, const std::atomic<bool>& cancel,
                                  const MoveRecordFn& record = {}, const std::filesystem::path& pending = {});

enum class PendingMoveOutcome {
    None,       // no note
    Finished,   // the folder had reached its new place, which the launcher now names
    RolledBack, // it had not (or the note is no move record): the old place stands
    Kept,       // the note or the settings could not be read, or `record` failed: it waits for the next start
};

// At start-up, before the game folder is resolved: settles the move a note
// at `pending` tells of; `saved` is the game folder settings.json names, or
// the error that kept the file from being read. The move is finished
// (`record` with the new folder) when nothing is left at the old place and
// the new one is a managed installation. When `saved` is already the new
// folder and that is the finished copy of the old one, the old folder is
// dealt with as the move itself would have (deleted when it holds nothing
// but copies, else left without its managed marker). Otherwise the note is
// dropped and the launcher keeps what it remembers. A note that cannot be
// read, or whose settling needs `saved` when that is an error, is kept for
// the next start; only one that was read and is no move record is dropped.
// Logs what it did.
PendingMoveOutcome settle_pending_move(const std::filesystem::path& pending,
                                       const Result<std::optional<std::filesystem::path>>& saved,
                                       const MoveRecordFn& record);

} // namespace bm

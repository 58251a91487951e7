#include "folders/move.hpp"

#include <array>
#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "folders/uninstall.hpp"
#include "platform/file.hpp"
#include "platform/fs.hpp"
#include "platform/tree.hpp"
#include "services/log.hpp"

template <> struct bm::json::Record<bm::PendingMove> {
    static constexpr std::string_view name = "PendingMove";
    static constexpr auto fields = std::tuple{
        required("from", &PendingMove::from),
        required("to", &PendingMove::to),
    };
};

namespace bm {

namespace fs = std::filesystem;

namespace {

// Where synchronisations set aside the player's extra paks and DLLs so they
// can be put back by hand. Every copy leaves the launcher's folder out; a
// move takes these along.
constexpr std::array<std::string_view, 2> kSetAsideFolders{".quillane/removed-paks", ".quillane/removed-dlls"};

// One file outside the copy engine's plan: through a partial file renamed
// into place, with the source's last-write time.
Status copy_file_plain(const fs::path& src, const fs::path& dst, std::int64_t mtime_ns) {
    fs::path part = dst;
    part += std::string(kPartSuffix);
    // Whatever sits at the partial's name (a link too) is removed, never written through.
    if (auto r = platform::remove_file(part); !r) return r;
    auto in = platform::File::open(src, platform::File::Mode::Read);
    if (!in) return fail(std::move(in.error()));
    auto out = platform::File::open(part, platform::File::Mode::CreateEmpty);
    if (!out) return fail(std::move(out.error()));
    for (;;) {
        auto n = out->copy_from(*in, kCopyStepBytes);
        if (!n) return fail(std::move(n.error()));
        if (*n == 0) break;
    }
    if (auto r = out->set_mtime_ns(mtime_ns); !r) return r;
    if (auto r = out->close(); !r) return r;
    return platform::rename_over(part, dst);
}

// Failures are logged and left to only_copies_left, which then keeps the
// old folder.
void carry_set_aside(const GameFolder& from, const GameFolder& to) {
    for (auto folder : kSetAsideFolders) {
        const fs::path src = from.join(folder);
        if (!is_dir(src)) continue;
        const GameFolder dst(to.join(folder));
        auto scan = scan_copy_source(src, false);
        if (!scan) {
            log_line(fmt::format("set-aside files not carried over: {}: {}", folder, scan.error().display()));
            continue;
        }
        for (const auto& d : scan->dirs)
            (void)platform::make_dirs(dst.join(d));
        (void)platform::make_dirs(dst.path());
        for (const auto& f : scan->files) {
            if (already_copied(dst, f)) continue;
            if (auto r = copy_file_plain(join_pieces(src, f.rel), dst.join(f.rel), f.modified); !r)
                log_line(fmt::format("set-aside file not carried over: {}/{}: {}", folder, f.rel, r.error().display()));
        }
    }
}

// The launcher's own files, which a move may delete without a copy: the
// markers and their temporaries, its folder (but for the set-aside files,
// which are the player's), the copy engine's partial files.
bool launcher_own(std::string_view rel) {
    for (auto marker : {MANAGED_MARKER, COPYING_MARKER})
        if (rel == marker || (rel.starts_with(marker) && rel.substr(marker.size()) == ".tmp")) return true;
    if (rel.starts_with(".quillane/")) {
        for (auto folder : kSetAsideFolders)
            if (rel.starts_with(folder) && rel.size() > folder.size() && rel[folder.size()] == '/') return false;
        return true;
    }
    return rel.ends_with(kPartSuffix);
}

// Deleting the old folder loses nothing: every file in it is an unchanged
// copy in the new folder or one of the launcher's own. Crash dumps, logs,
// *.tmp files, links and files changed since the copy keep it, as does a
// part that cannot be read.
bool only_copies_left(const GameFolder& from, const GameFolder& to) {
    std::vector<std::pair<fs::path, std::string>> stack{{from.path(), std::string()}};
    while (!stack.empty()) {
        auto [dir, dir_rel] = std::move(stack.back());
        stack.pop_back();
        auto entries = platform::list_dir(dir);
        if (!entries) return false;
        for (auto& e : *entries) {
            if (e.stat_errno != 0) return false;
            std::string rel = dir_rel.empty() ? e.name : dir_rel + "/" + e.name;
            if (e.info.kind == platform::EntryKind::Dir) {
                stack.emplace_back(dir / e.name, std::move(rel));
                continue;
            }
            if (e.info.kind != platform::EntryKind::File) return false;
            if (!launcher_own(rel) && !already_copied(to, {rel, e.info.size, e.info.mtime_ns})) return false;
        }
    }
    return true;
}

// After a finished copy the launcher already names: the old folder is
// deleted when that loses nothing; what stays is the player's now and loses
// its managed marker, since a second managed installation would be taken
// for the game folder by the next start-up or discovery.
MoveOutcome retire_old_folder(const GameFolder& from, const GameFolder& to) {
    if (!check_uninstall(from, true) && only_copies_left(from, to) && uninstall_game_dir(from, true))
        return MoveOutcome::Copied;
    if (auto r = platform::remove_file(from.join(MANAGED_MARKER)); !r)
        log_line(fmt::format("old folder keeps its marker: {}", r.error().display()));
    return MoveOutcome::CopiedOldLeft;
}

// A note is a few hundred bytes; anything far larger is no note of ours.
constexpr std::uint64_t kPendingMoveMaxBytes = 65'536;

// What sits at the note's name was looked at and is no note of ours: not a
// regular file (a folder, a link) or far too large. Anything else that
// could not be read (EIO, EACCES, EMFILE) may still be one.
bool holds_no_note(const fs::path& pending) {
    auto entry = platform::stat_nofollow(pending);
    return entry && (entry->kind != platform::EntryKind::File || entry->size > kPendingMoveMaxBytes);
}

// The note's record, both folders decided as at any other way in.
std::optional<std::pair<GameFolder, GameFolder>> parse_pending_move(const std::string& text) {
    if (!is_valid_utf8(text)) return std::nullopt;
    auto parsed = json::from_text<PendingMove>(text);
    if (!parsed || !parsed->from.is_absolute() || !parsed->to.is_absolute()) return std::nullopt;
    auto from = GameFolder::resolve(parsed->from);
    auto to = GameFolder::resolve(parsed->to);
    if (!from || !to) return std::nullopt;
    return std::pair{std::move(*from), std::move(*to)};
}

// The note whole on disk, its name too, before the move goes on.
Status write_pending_move(const fs::path& pending, const PendingMove& move) {
    auto text = json::dump_checked(json::to_value(move), 2);
    if (!text) return fail(std::move(text.error()));
    const fs::path folder = pending.parent_path();
    if (!folder.empty())
        if (auto r = platform::make_dirs(folder); !r) return r;
    const fs::path tmp = platform::tmp_sibling(pending);
    if (auto r = platform::write_file_atomic(pending, tmp, *text); !r) {
        (void)platform::remove_file(tmp);
        return r;
    }
    if (auto r = platform::sync_folder(folder.empty() ? fs::path(".") : folder); !r) {
        (void)platform::remove_file(pending);
        return r;
    }
    return {};
}

// A note left behind is settled again by the next start, which then finds
// the same outcome: a failure is only logged.
void drop_pending_move(const fs::path& pending) {
    if (auto r = platform::remove_file(pending); !r)
        log_line(fmt::format("pending move note not removed: {}", r.error().display()));
}

// Both folders whose entries a rename of `from` to `to` changed, on disk.
void sync_parents(const GameFolder& from, const GameFolder& to) {
    for (const fs::path& p : {from.path().parent_path(), to.path().parent_path()})
        if (auto r = platform::sync_folder(p); !r)
            log_line(fmt::format("move: folder not flushed: {}", r.error().display()));
}

} // namespace

std::string_view move_outcome_name(MoveOutcome o) {
    switch (o) {
    case MoveOutcome::Renamed: return "renamed";
    case MoveOutcome::Copied: return "copied";
    case MoveOutcome::CopiedOldLeft: return "copied_old_left";
    }
    return "copied";
}

Result<MoveOutcome> move_game_dir(const GameFolder& from, const GameFolder& to, const CopyOptions& options,
                                  const CopyProgressFn& progress, const std::atomic<bool>& cancel,
                                  const MoveRecordFn& record, const fs::path& pending) {
    const auto remember = [&]() -> Status { return record ? record(to.path()) : Status{}; };
    // A move cut short during its delete: the new folder is the finished copy
    // and the old one is gone or waits under its deleting name.
    if (!platform::stat_nofollow(from.path()) && is_finished_copy_of(to, from.path())) {
        if (auto r = remember(); !r) return fail(std::move(r.error()));
        return finish_pending_delete(deleting_name(from.path())) ? MoveOutcome::Copied : MoveOutcome::CopiedOldLeft;
    }
    auto state = check_move_target(from, to);
    if (!state) return fail(CoreError::from_clone(std::move(state.error())));
    if (!options.skip_running_check && is_game_running(options.game_exe))
        return fail(CoreError::from_clone(CloneError::game_running()));
    const fs::path& dest = to.path();
    if (dest.has_relative_path() && !dest.parent_path().empty())
        if (auto r = platform::make_dirs(dest.parent_path()); !r) return fail(std::move(r.error()));
    // From here the game folder may change place before the launcher
    // remembers it there: the note on disk tells the next start.
    if (!pending.empty())
        if (auto w = write_pending_move(pending, PendingMove{from.path(), to.path()}); !w)
            return fail(std::move(w.error()));
    const auto forget = [&] {
        if (!pending.empty()) drop_pending_move(pending);
    };
    if (*state == TargetState::Fresh) {
        if (auto info = platform::stat_nofollow(dest); info && info->kind == platform::EntryKind::Dir)
            (void)platform::remove_empty_dir(dest);
        if (platform::rename_over(from.path(), dest)) {
            // The rename on disk before the settings name the new place: else
            // a power cut could keep the settings' change and lose the rename.
            sync_parents(from, to);
            if (auto r = remember(); !r) {
                // The launcher still names the old place: the folder goes back.
                if (platform::rename_over(dest, from.path())) {
                    sync_parents(to, from);
                    forget();
                } else {
                    log_line(fmt::format("moved game not renamed back to {}: the next start finishes the move",
                                         replace_invalid_utf8(from.path().native())));
                }
                return fail(std::move(r.error()));
            }
            forget();
            return MoveOutcome::Renamed;
        }
    }
    if (auto copied = copy_game(from.path(), to, options, progress, cancel); !copied) {
        forget();
        return fail(std::move(copied.error()));
    }
    carry_set_aside(from, to);
    if (auto r = remember(); !r) {
        // The old folder is whole and the launcher still names it.
        forget();
        return fail(std::move(r.error()));
    }
    // The note stays until the old folder is dealt with: a start after a kill
    // in between finishes it (settle_pending_move).
    const MoveOutcome outcome = retire_old_folder(from, to);
    forget();
    return outcome;
}

PendingMoveOutcome settle_pending_move(const fs::path& pending, const Result<std::optional<fs::path>>& saved,
                                       const MoveRecordFn& record) {
    auto text = platform::read_state_file(pending, kPendingMoveMaxBytes);
    if (text && !*text) return PendingMoveOutcome::None;
    if (!text && !holds_no_note(pending)) {
        log_line(fmt::format("pending move: note not read, settled at the next start: {}", text.error().display()));
        return PendingMoveOutcome::Kept;
    }
    const auto note = text ? parse_pending_move(**text) : std::nullopt;
    if (!note) {
        log_line(fmt::format("pending move: unreadable note dropped ({})",
                             text ? std::string("not a move record") : text.error().display()));
        drop_pending_move(pending);
        return PendingMoveOutcome::RolledBack;
    }
    const auto& [from_dir, to_dir] = *note;
    const std::string from = replace_invalid_utf8(from_dir.path().native());
    const std::string to = replace_invalid_utf8(to_dir.path().native());
    if (!platform::stat_nofollow(from_dir.path()) && is_managed_game_dir(to_dir.path())) {
        if (auto r = record ? record(to_dir.path()) : Status{}; !r) {
            log_line(fmt::format("pending move {} -> {}: not recorded, tried again at the next start: {}", from, to,
                                 r.error().display()));
            return PendingMoveOutcome::Kept;
        }
        log_line(fmt::format("pending move {} -> {}: finished", from, to));
        drop_pending_move(pending);
        return PendingMoveOutcome::Finished;
    }
    // Whether the launcher had recorded the new place is only in the
    // settings: a read that failed this time is no answer.
    if (!saved) {
        log_line(fmt::format("pending move {} -> {}: settings not read, settled at the next start: {}", from, to,
                             saved.error().display()));
        return PendingMoveOutcome::Kept;
    }
    // Copied and recorded, cut before the old folder was dealt with.
    if (*saved && GameFolder(**saved) == to_dir && is_finished_copy_of(to_dir, from_dir.path())) {
        const bool deleted = retire_old_folder(from_dir, to_dir) == MoveOutcome::Copied;
        log_line(fmt::format("pending move {} -> {}: finished, the old folder {}", from, to,
                             deleted ? "deleted" : "left in place without its marker"));
        drop_pending_move(pending);
        return PendingMoveOutcome::Finished;
    }
    log_line(fmt::format("pending move {} -> {}: the folder is not at its new place, the note is dropped", from, to));
    drop_pending_move(pending);
    return PendingMoveOutcome::RolledBack;
}

} // namespace bm

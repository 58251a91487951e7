#pragma once
// File helpers every module shares, with one fault-injection point so tests
// can make writes, renames and deletes fail (CI runs as root, so permissions
// stop nothing).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace bm::platform {

enum class FsOp { Open, Read, Write, Sync, Rename, Remove, Mkdir, List };

// An errno value to fail the operation with, or 0 to let it run. The
// launcher's own definition always lets it run; the test build links one that
// asks the faults a test set up (tests/support/fs_faults.hpp), so the product
// carries no hook and takes no lock per file operation.
int fs_fault(FsOp op, const std::filesystem::path& p);

// Reads a whole regular file.
Result<std::string> read_file(const std::filesystem::path& p);

// A small state file of the launcher's, read whole: only a regular file,
// never through a link at its last part and never waiting on a pipe or a
// device, and refused unread when it holds more than `max_bytes`. Nothing
// when there is no entry at the name; "not a regular file" or "too large (<n>
// bytes)" for what is no such file (the caller names the file).
Result<std::optional<std::string>> read_state_file(const std::filesystem::path& p, std::uint64_t max_bytes);

// Writes `bytes` to `tmp`, flushes it to disk, and renames it over `target`
// in one step, so a reader sees the old file or the new one, never a mix.
// On failure the target is untouched (a failed rename leaves `tmp` behind).
// The new file is readable by the player alone (0600); `tmp` is never
// followed when it is a link.
Status write_file_atomic(const std::filesystem::path& target, const std::filesystem::path& tmp, std::string_view bytes);

// `name.json` -> `name.json.tmp`: the extension replaced by "json.tmp".
std::filesystem::path tmp_sibling(const std::filesystem::path& target, std::string_view new_ext = "json.tmp");

// An absolute path as the system reads it: "." and empty parts dropped, and
// each ".." taken from the folder the parts before it lead to, symbolic
// links followed, as the kernel's lookup does, never by dropping the part
// before it by spelling (`a/link/..` is the link target's parent, not `a`).
// A name that does not exist yet, followed by "..", cancels out: once made
// it is a real folder. The parts after the last ".." keep their spelling, as
// does a path without one. An error when a ".." follows something the
// system cannot go up from: a link that leads nowhere, a loop, a file, a
// folder it may not enter.
Result<std::filesystem::path> resolve_dot_dot(const std::filesystem::path& p);

// A new folder that only this user may enter (0700), named `prefix` plus a
// unique suffix, inside `parent`.
Result<std::filesystem::path> make_private_dir(const std::filesystem::path& parent, std::string_view prefix);

// Creates `p` with `mode` (never opening an existing file or following a
// link), writes `bytes` and flushes them to disk.
Status write_new_file(const std::filesystem::path& p, std::string_view bytes, unsigned mode);

} // namespace bm::platform

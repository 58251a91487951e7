#pragma once
// Folder trees for the game-folder jobs: listing without following links
// and deleting whole trees (never through a link). Files, renames, single
// deletes, folder creation and the filesystem flush are the shared ones of
// platform/file.hpp. Every operation passes through fs_fault so tests can
// fail it; errors are CoreError::io with the system's message only, so a
// caller can quote it ("No space left on device").

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "platform/file.hpp"

namespace bm::platform {

enum class EntryKind { File, Dir, Symlink, Other };

struct EntryInfo {
    EntryKind kind = EntryKind::Other;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0; // last write, nanoseconds since 1970 (negative before)
};

struct DirEntry {
    std::string name;
    EntryInfo info;
    int stat_errno = 0; // non-zero: the entry was listed but could not be examined
};

// The entries of a folder in listing order, links not followed.
Result<std::vector<DirEntry>> list_dir(const std::filesystem::path& dir);

// The entry itself, a link not followed.
Result<EntryInfo> stat_nofollow(const std::filesystem::path& p);

// Device and inode of what the path names, links followed: the same folder
// reached by two routes has one identity.
struct FileId {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    bool operator==(const FileId&) const = default;
};
std::optional<FileId> file_identity(const std::filesystem::path& p);

// Deletes an empty folder.
Status remove_empty_dir(const std::filesystem::path& dir);

// Deletes the folder with everything in it without ever following a link
// (a link is deleted, not entered), and without crossing into another
// filesystem mounted inside. The top-level entries named in `last` are
// deleted after everything else, so a delete that stops half way still
// leaves them. Stops at the first error; what was deleted stays deleted.
// Entries that vanish meanwhile (another deleter of the same tree) are no
// error.
Status remove_tree(const std::filesystem::path& dir, const std::vector<std::string>& last = {});

} // namespace bm::platform

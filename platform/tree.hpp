#pragma once
// Folder trees for the game-folder jobs: listing without following links,
// creating, renaming, deleting (never through a link), and one file handle
// for the copy engine. Every operation passes through fs_fault so tests can
// fail it; errors are CoreError::io with the system's message only, so a
// caller can quote it ("No space left on device").

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"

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

// Creates the folder and its missing ancestors.
Status make_dir_tree(const std::filesystem::path& dir);
Status rename_path(const std::filesystem::path& from, const std::filesystem::path& to);
// Deletes a file or a link (never its target).
Status delete_file(const std::filesystem::path& p);
// Deletes an empty folder.
Status remove_empty_dir(const std::filesystem::path& dir);

// Deletes the folder with everything in it without ever following a link
// (a link is deleted, not entered), and without crossing into another
// filesystem mounted inside. The top-level entries named in `last` are
// deleted after everything else, so a delete that stops half way still
// leaves them. Stops at the first error; what was deleted stays deleted.
Status remove_tree(const std::filesystem::path& dir, const std::vector<std::string>& last = {});

// Flushes everything written to the filesystem holding `p` to the disk.
Status sync_filesystem(const std::filesystem::path& p);

// An open file, closed when destroyed.
class FileHandle {
  public:
    FileHandle() = default;
    FileHandle(FileHandle&& o) noexcept;
    FileHandle& operator=(FileHandle&& o) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle();

    static Result<FileHandle> open_read(const std::filesystem::path& p);
    // Creates or truncates a file for writing (and reading back).
    static Result<FileHandle> create(const std::filesystem::path& p);

    // Up to n bytes; 0 at the end of the file.
    Result<std::size_t> read(char* buf, std::size_t n);
    // Up to n bytes from `offset`, the file position left alone; 0 at the end.
    Result<std::size_t> read_at(char* buf, std::size_t n, std::uint64_t offset);
    Status write_all(const char* buf, std::size_t n);
    // Moves up to n bytes from `from`'s position to this file's position
    // inside the kernel (no copy through user memory where the filesystems
    // allow it); both positions advance. 0 at the end of `from`. Passes the
    // fault hook as one read of `from` and one write of this file.
    Result<std::size_t> copy_from(FileHandle& from, std::size_t n);
    // Asks the system to start writing these bytes to the disk now, without
    // waiting: a later flush of the whole filesystem then has less to do.
    // Only a hint; nothing is reported.
    void start_writeback(std::uint64_t offset, std::uint64_t n);
    Status set_mtime_ns(std::int64_t ns);
    // Closes now and reports a failed close (a late write error).
    Status close();
    bool is_open() const { return fd_ >= 0; }

  private:
    explicit FileHandle(int fd, std::filesystem::path p) : fd_(fd), path_(std::move(p)) {}
    int fd_ = -1;
    std::filesystem::path path_;
};

} // namespace bm::platform

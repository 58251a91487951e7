#pragma once
// Files and the single-path operations every module shares: one file
// handle, one rename-over, one remove, one make-dirs, one filesystem flush.
// Every operation passes the fs fault hook first. Errors are CoreError::io
// "<system message> (<path>)"; `detail` holds the system message alone, for
// a caller whose own message already names the file.
//
// A game folder is open to other programs (the game under Wine, mods,
// tools), so whatever sits at a name the launcher writes is never trusted:
// a file opened for writing is never reached through a symbolic link, nor
// through a second hard link that makes it some other file too.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error.hpp"

namespace bm::platform {

struct FileAttrs {
    bool regular = false;
    std::uint64_t size = 0;
    std::uint64_t mtime_ns = 0; // last write since 1970 (0 before 1970)
    std::uint64_t links = 0;    // hard links to the file
};

// Attributes following symbolic links; an error when the path cannot be read.
Result<FileAttrs> file_attrs(const std::filesystem::path& p);
// Attributes of the entry itself: a symbolic link is not `regular`.
Result<FileAttrs> file_attrs_nofollow(const std::filesystem::path& p);

// A file descriptor owned by one object; moves, closes on destruction.
class File {
  public:
    enum class Mode {
        Read,
        // Only a regular file, and never through a symbolic link at its last
        // part (ELOOP); anything else (a folder, a pipe) is refused without
        // blocking on it.
        ReadNoFollow,
        // A regular file with a single name is kept as it is; anything else
        // at the name (nothing, a link, a file with other names, a pipe) is
        // removed and a new empty file made in its place.
        ReadWriteCreate,
        // Always a new empty file: what was at the name is removed first,
        // so neither a link nor another name of an old file is written through.
        CreateEmpty,
    };

    File() = default;
    ~File();
    File(File&& o) noexcept;
    File& operator=(File&& o) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    static Result<File> open(const std::filesystem::path& p, Mode mode);

    bool is_open() const { return fd_ >= 0; }
    const std::filesystem::path& path() const { return path_; }

    // Reads up to `cap` bytes at the current position; 0 at end of file.
    Result<std::size_t> read(char* dest, std::size_t cap);
    // Up to `cap` bytes from `offset`, the file position left alone; 0 at the end.
    Result<std::size_t> read_at(char* dest, std::size_t cap, std::uint64_t offset);
    // Writes all of `bytes` at `offset` (a write that moves nothing is an error).
    Status write_at(std::uint64_t offset, std::string_view bytes);
    // Writes all of `bytes` at the current position, which advances.
    Status write_all(std::string_view bytes);
    // Moves up to n bytes from `from`'s position to this file's position
    // inside the kernel where the filesystems allow it (copy_file_range,
    // then sendfile, then through a buffer); both positions advance. 0 at
    // the end of `from`. Passes the fault hook as one read of `from` and one
    // write of this file.
    Result<std::size_t> copy_from(File& from, std::size_t n);
    Status set_size(std::uint64_t size);
    // Permission bits, whatever the umask took at creation.
    Status set_mode(unsigned mode);
    Result<std::uint64_t> size() const;
    // Data on disk (fdatasync), so a part can be marked stored afterwards.
    Status sync_data();
    // Starts writing the range to disk without waiting, so that the disk
    // works while the network still delivers and the later sync_data has
    // little left to do. Only a hint: it stores nothing durably and its
    // errors are left to sync_data.
    void start_writeback(std::uint64_t offset, std::uint64_t len);
    // Hints that the file is read once from start to end.
    void advise_sequential();
    Status set_mtime_ns(std::int64_t ns); // nanoseconds since 1970, negative before
    // Closes now and reports a failed close (a late write error).
    Status close();

  private:
    int fd_ = -1;
    std::filesystem::path path_;
};

// One rename over the target: readers see the old file or the new one.
Status rename_over(const std::filesystem::path& from, const std::filesystem::path& to);
// Deletes a file or a link (never its target); a missing file is not an error.
Status remove_file(const std::filesystem::path& p);
// Creates a folder and its missing parents; a file in the way is ENOTDIR.
// The fault hook sees each folder as it is about to be created.
Status make_dirs(const std::filesystem::path& p);
// As make_dirs for `base / rel`, but every folder below `base` must be a
// real folder: a symbolic link there is ELOOP, so the launcher's own folders
// inside a game folder never lead out of it.
Status make_dirs_beneath(const std::filesystem::path& base, const std::filesystem::path& rel);
// Flushes everything written to the filesystem holding `p` to the disk.
Status sync_filesystem(const std::filesystem::path& p);
// The file's data on disk (fdatasync of a read-only descriptor).
Status sync_file_data(const std::filesystem::path& p);
// The folder's own entries on disk: names made, renamed or deleted in it
// survive a power cut once this returns (a rename is otherwise durable only
// whenever the filesystem gets to it, in no set order with other folders).
Status sync_folder(const std::filesystem::path& dir);

} // namespace bm::platform

#pragma once
// Files read and written at absolute positions, and the attributes the
// verify cache keys on. Every operation passes the fs fault hook first.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "error.hpp"

namespace bm::platform {

struct FileAttrs {
    bool regular = false;
    std::uint64_t size = 0;
    std::uint64_t mtime_ns = 0; // last write since 1970 (0 before 1970)
};

// Attributes following symbolic links; an error when the path cannot be read.
Result<FileAttrs> file_attrs(const std::filesystem::path& p);

// A file descriptor owned by one object; moves, closes on destruction.
class File {
  public:
    enum class Mode { Read, ReadWriteCreate };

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
    // Writes all of `bytes` at `offset` (a write that moves nothing is an error).
    Status write_at(std::uint64_t offset, std::string_view bytes);
    Status set_size(std::uint64_t size);
    Result<std::uint64_t> size() const;
    // Data on disk (fdatasync), so a part can be marked stored afterwards.
    Status sync_data();
    // Hints that the file is read once from start to end.
    void advise_sequential();
    Status close();

  private:
    int fd_ = -1;
    std::filesystem::path path_;
};

// One rename over the target: readers see the old file or the new one.
Status rename_over(const std::filesystem::path& from, const std::filesystem::path& to);
// Deletes a file; a missing file is not an error.
Status remove_file(const std::filesystem::path& p);
// Creates a folder and its missing parents.
Status make_dirs(const std::filesystem::path& p);

} // namespace bm::platform

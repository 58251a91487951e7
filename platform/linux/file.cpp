/*
 * Wraps a POSIX descriptor in the File type and adds path helpers for attributes, rename, removal,
 * folder creation and flushes, each failure carried as errno through io_at. Most operations ask
 * fs_fault first, so a test can make them fail with a chosen errno before any system call runs.
 * File owns its descriptor: a move hands it over and leaves -1 behind, and the destructor or
 * close() releases it once. Opens for writing never go through a link at the last part of the
 * name; ReadWriteCreate reuses a regular single-link file and otherwise replaces the entry with a
 * new one.
 */
#include "platform/file.hpp"

#include "platform/linux/io_error.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "platform/fs.hpp"

namespace bm::platform {

namespace {

// Writes all of buf at the current position; short writes are continued.
int write_fully(int fd, const char* buf, std::size_t n) {
    // Returns 0 or the errno; EINTR retries the same chunk.
    std::size_t off = 0;
    while (off < n) {
        const ssize_t w = ::write(fd, buf + off, n - off);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A write that accepts nothing would loop here forever, so it is reported as EIO.
        if (w == 0) return EIO;
        off += static_cast<std::size_t>(w);
    }
    return 0;
}

FileAttrs attrs_of(const struct stat& st) {
    FileAttrs a;
    a.regular = S_ISREG(st.st_mode);
    a.size = static_cast<std::uint64_t>(st.st_size);
    // A time before the epoch leaves mtime_ns as FileAttrs sets it instead of wrapping the
    // unsigned sum.
    if (st.st_mtim.tv_sec >= 0)
        a.mtime_ns = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ULL +
                     static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
    a.links = static_cast<std::uint64_t>(st.st_nlink);
    return a;
}

// Removes whatever is at `p` that is not a directory; nothing there is fine.
int unlink_entry(const std::filesystem::path& p) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return errno;
    return 0;
}

// A new file at `p`, never one reached through a link: what was there is
// removed, and O_EXCL refuses a name that got filled again meanwhile.
int create_new(const std::filesystem::path& p) {
    // errno is set again so that File::open reports the unlink failure the same way as a failed
    // open.
    if (int e = unlink_entry(p)) {
        errno = e;
        return -1;
    }
    // O_EXCL with O_NOFOLLOW: whatever reappears at the name between the unlink and this open, a
    // link included, makes the open fail instead of being written through. The mode is 0644 less
    // the umask.
    return ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

// The file at `p` when it is a regular file with this one name, else a new one.
int open_own(const std::filesystem::path& p) {
    // O_NOFOLLOW turns a link at the last part into ELOOP; that error, a missing entry, and ENXIO
    // all fall through to create_new below.
    const int fd = ::open(p.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st {};
        // A file with a second hard link is not reused, since writing it would change the other
        // name too; it and anything that is not a regular file are closed and replaced. Blocking
        // mode is restored for what is kept.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        ::close(fd);
    } else if (errno != ENOENT && errno != ELOOP && errno != ENXIO) {
        // Any other open error is returned with errno as the open left it.
        return -1;
    }
    return create_new(p);
}

} // namespace

Result<FileAttrs> file_attrs(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return fail(io_at(p, errno));
    return attrs_of(st);
}

Result<FileAttrs> file_attrs_nofollow(const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return fail(io_at(p, errno));
    return attrs_of(st);
}

File::~File() {
    if (fd_ >= 0) ::close(fd_);
}

File::File(File&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }

File& File::operator=(File&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        path_ = std::move(o.path_);
        o.fd_ = -1;
    }
    return *this;
}

Result<File> File::open(const std::filesystem::path& p, Mode mode) {
    if (int e = fs_fault(FsOp::Open, p)) return fail(io_at(p, e));
    // Read follows links; ReadNoFollow also opens non-blocking so a pipe cannot stall the open;
    // any mode other than the three named here makes a fresh file through create_new.
    const int fd = mode == Mode::Read              ? ::open(p.c_str(), O_RDONLY | O_CLOEXEC)
                   : mode == Mode::ReadNoFollow    ? ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                   : mode == Mode::ReadWriteCreate ? open_own(p)
                                                   : create_new(p);
    if (fd < 0) return fail(io_at(p, errno));
    File f;
    f.fd_ = fd;
    f.path_ = p;
    if (mode == Mode::Read || mode == Mode::ReadNoFollow) {
        struct stat st {};
        // A folder opens read-only but cannot be read as a file, so it gives EISDIR; the early
        // return destroys f, which closes fd. When fstat fails, st stays zeroed: Read carries on
        // and ReadNoFollow refuses with EINVAL.
        if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) return fail(io_at(p, EISDIR));
        if (mode == Mode::ReadNoFollow && !S_ISREG(st.st_mode)) return fail(io_at(p, EINVAL));
    }
    return f;
}

// May return fewer than cap bytes; 0 means the end of the file.
Result<std::size_t> File::read(char* dest, std::size_t cap) {
    if (int e = fs_fault(FsOp::Read, path_)) return fail(io_at(path_, e));
    for (;;) {
        const ssize_t n = ::read(fd_, dest, cap);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail(io_at(path_, errno));
    }
}

// pread leaves the descriptor's position where it was.
Result<std::size_t> File::read_at(char* dest, std::size_t cap, std::uint64_t offset) {
    if (int e = fs_fault(FsOp::Read, path_)) return fail(io_at(path_, e));
    for (;;) {
        const ssize_t n = ::pread(fd_, dest, cap, static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail(io_at(path_, errno));
    }
}

Status File::write_all(std::string_view bytes) {
    if (int e = fs_fault(FsOp::Write, path_)) return fail(io_at(path_, e));
    if (int e = write_fully(fd_, bytes.data(), bytes.size())) return fail(io_at(path_, e));
    return {};
}

// Moves up to n bytes from `from`'s position to this file's position and returns the count, 0 at
// the end of `from`; callers loop. It tries copy_file_range, then sendfile, then one buffered read
// and write.
Result<std::size_t> File::copy_from(File& from, std::size_t n) {
    if (int e = fs_fault(FsOp::Read, from.path_)) return fail(io_at(from.path_, e));
    if (int e = fs_fault(FsOp::Write, path_)) return fail(io_at(path_, e));
    // These say "not between these two files", never "the data is bad":
    // the next, slower way is tried.
    const auto unsupported = [](int e) { return e == EXDEV || e == ENOSYS || e == EOPNOTSUPP || e == EINVAL; };
    for (;;) {
        const ssize_t r = ::copy_file_range(from.fd_, nullptr, fd_, nullptr, n, 0);
        if (r >= 0) return static_cast<std::size_t>(r);
        if (errno == EINTR) continue;
        if (!unsupported(errno)) return fail(io_at(path_, errno));
        break;
    }
    for (;;) {
        const ssize_t r = ::sendfile(fd_, from.fd_, nullptr, n);
        if (r >= 0) return static_cast<std::size_t>(r);
        if (errno == EINTR) continue;
        if (!unsupported(errno)) return fail(io_at(path_, errno));
        break;
    }
    // One chunk per call, at most 1 MiB: with n = 5 MiB the call returns at most 1,048,576 and the
    // caller comes back for the rest.
    std::vector<char> buf(std::min<std::size_t>(n, 1 << 20));
    ssize_t r = 0;
    do {
        r = ::read(from.fd_, buf.data(), buf.size());
    } while (r < 0 && errno == EINTR);
    if (r < 0) return fail(io_at(from.path_, errno));
    if (int e = write_fully(fd_, buf.data(), static_cast<std::size_t>(r))) return fail(io_at(path_, e));
    return static_cast<std::size_t>(r);
}

// fs_fault is asked before each chunk, so a test can fail a write partway through.
Status File::write_at(std::uint64_t offset, std::string_view bytes) {
    while (!bytes.empty()) {
        if (int e = fs_fault(FsOp::Write, path_)) return fail(io_at(path_, e));
        const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(io_at(path_, errno));
        }
        if (n == 0) return fail(io_at(path_, EIO));
        bytes.remove_prefix(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

Status File::set_mode(unsigned mode) {
    if (::fchmod(fd_, mode) != 0) return fail(io_at(path_, errno));
    return {};
}

Status File::set_size(std::uint64_t size) {
    if (int e = fs_fault(FsOp::Write, path_)) return fail(io_at(path_, e));
    // off_t is signed, so a size above INT64_MAX would turn negative; it is refused as EFBIG.
    if (size > static_cast<std::uint64_t>(INT64_MAX)) return fail(io_at(path_, EFBIG));
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return fail(io_at(path_, errno));
    return {};
}

// Read from the open descriptor, so it is the size of the file that was opened even when the name
// now points elsewhere.
Result<std::uint64_t> File::size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail(io_at(path_, errno));
    return static_cast<std::uint64_t>(st.st_size);
}

// fdatasync flushes the data and the metadata needed to read it back, which need not include
// times.
Status File::sync_data() {
    if (int e = fs_fault(FsOp::Sync, path_)) return fail(io_at(path_, e));
    if (::fdatasync(fd_) != 0) return fail(io_at(path_, errno));
    return {};
}

// Only starts writeback of the range and does not wait; errors are dropped, so this promises
// nothing about durability.
void File::start_writeback(std::uint64_t offset, std::uint64_t len) {
    if (fd_ < 0 || len == 0) return;
    (void)::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(len), SYNC_FILE_RANGE_WRITE);
}

// A read-ahead hint; its result is ignored.
void File::advise_sequential() { ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL); }

// UTIME_OMIT leaves the access time as it is. The split floors toward minus infinity: ns = -1
// gives sec -1 and rem 999,999,999.
Status File::set_mtime_ns(std::int64_t ns) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    std::int64_t sec = ns / 1'000'000'000LL;
    std::int64_t rem = ns % 1'000'000'000LL;
    if (rem < 0) {
        rem += 1'000'000'000LL;
        --sec;
    }
    times[1].tv_sec = static_cast<time_t>(sec);
    times[1].tv_nsec = static_cast<long>(rem);
    if (::futimens(fd_, times) != 0) return fail(io_at(path_, errno));
    return {};
}

// fd_ is cleared first, so a later close() or the destructor never closes the number again; EINTR
// counts as closed, since Linux has released the descriptor by then.
Status File::close() {
    if (fd_ < 0) return {};
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return fail(io_at(path_, errno));
    return {};
}

// The error names `to`, the path the caller is replacing.
Status rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (int e = fs_fault(FsOp::Rename, to)) return fail(io_at(to, e));
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(io_at(to, errno));
    return {};
}

// A name that is already gone counts as removed.
Status remove_file(const std::filesystem::path& p) {
    if (int e = fs_fault(FsOp::Remove, p)) return fail(io_at(p, e));
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return fail(io_at(p, errno));
    return {};
}

// Builds the path part by part, making each missing folder 0755 less the umask; stat follows
// links, so a link to a folder counts as a folder.
Status make_dirs(const std::filesystem::path& p) {
    std::filesystem::path cur;
    for (const auto& part : p) {
        cur /= part;
        // The root part and the empty part left by a trailing slash have nothing to create.
        if (part == "/" || part.empty()) continue;
        struct stat st {};
        if (::stat(cur.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return fail(io_at(cur, ENOTDIR));
            continue;
        }
        if (int e = fs_fault(FsOp::Mkdir, cur)) return fail(io_at(cur, e));
        if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return fail(io_at(cur, errno));
    }
    return {};
}

// base may pass through links, but each part of rel is checked with lstat: a link gives ELOOP, and
// ".." or a rooted part gives EINVAL, so no folder is made outside base.
Status make_dirs_beneath(const std::filesystem::path& base, const std::filesystem::path& rel) {
    if (auto ok = make_dirs(base); !ok) return ok;
    std::filesystem::path cur = base;
    for (const auto& part : rel) {
        if (part.empty() || part == ".") continue;
        if (part == ".." || part.has_root_path()) return fail(io_at(base / rel, EINVAL));
        cur /= part;
        struct stat st {};
        if (::lstat(cur.c_str(), &st) == 0) {
            if (S_ISLNK(st.st_mode)) return fail(io_at(cur, ELOOP));
            if (!S_ISDIR(st.st_mode)) return fail(io_at(cur, ENOTDIR));
            continue;
        }
        if (int e = fs_fault(FsOp::Mkdir, cur)) return fail(io_at(cur, e));
        if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return fail(io_at(cur, errno));
        // Made by someone else in the meantime: it must still be a folder.
        if (::lstat(cur.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(io_at(cur, ELOOP));
    }
    return {};
}

namespace {

// Opens `p` only to hand its descriptor to `flush` (syncfs, fdatasync).
Status flush_through(const std::filesystem::path& p, int open_flags, int (*flush)(int)) {
    // The fault is asked only after the open, so an open failure is reported first; the descriptor
    // is closed on every path.
    const int fd = ::open(p.c_str(), open_flags | O_CLOEXEC);
    if (fd < 0) return fail(io_at(p, errno));
    int err = fs_fault(FsOp::Sync, p);
    if (err == 0 && flush(fd) != 0) err = errno;
    ::close(fd);
    if (err != 0) return fail(io_at(p, err));
    return {};
}

} // namespace

// syncfs flushes the whole filesystem that holds p, not just p.
Status sync_filesystem(const std::filesystem::path& p) { return flush_through(p, O_RDONLY, ::syncfs); }

Status sync_file_data(const std::filesystem::path& p) {
    // O_NONBLOCK keeps the open from waiting on a pipe; O_NOFOLLOW refuses a link at the last
    // part.
    return flush_through(p, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, ::fdatasync);
}

// fsync on the folder makes the names created or renamed inside it durable.
Status sync_folder(const std::filesystem::path& dir) { return flush_through(dir, O_RDONLY | O_DIRECTORY, ::fsync); }

} // namespace bm::platform

#include "platform/tree.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fs.hpp"

namespace bm::platform {

namespace fs = std::filesystem;

namespace {

CoreError sys_error(int err) { return CoreError::io_errno(err); }

EntryInfo info_from(const struct stat& st) {
    EntryInfo info;
    if (S_ISREG(st.st_mode))
        info.kind = EntryKind::File;
    else if (S_ISDIR(st.st_mode))
        info.kind = EntryKind::Dir;
    else if (S_ISLNK(st.st_mode))
        info.kind = EntryKind::Symlink;
    else
        info.kind = EntryKind::Other;
    info.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    info.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
    return info;
}

// Closes a directory descriptor on every path out.
struct DirFd {
    int fd = -1;
    ~DirFd() {
        if (fd >= 0) ::close(fd);
    }
};

Result<std::vector<std::string>> names_in(int dirfd) {
    const int dup = ::dup(dirfd);
    if (dup < 0) return fail(sys_error(errno));
    DIR* d = ::fdopendir(dup);
    if (d == nullptr) {
        const int e = errno;
        ::close(dup);
        return fail(sys_error(e));
    }
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (e == nullptr) {
            if (errno != 0) {
                const int err = errno;
                ::closedir(d);
                return fail(sys_error(err));
            }
            break;
        }
        const std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        names.emplace_back(n);
    }
    ::closedir(d);
    return names;
}

Status remove_entry(int dirfd, const fs::path& path, const std::string& name, dev_t dev);

// Deletes everything inside the open folder; names in `later` are left.
Status remove_contents(int dirfd, const fs::path& path, dev_t dev, const std::vector<std::string>& later) {
    if (int e = fs_fault(FsOp::List, path)) return fail(sys_error(e));
    auto names = names_in(dirfd);
    if (!names) return fail(names.error());
    for (const auto& name : *names) {
        bool keep = false;
        for (const auto& l : later)
            if (l == name) keep = true;
        if (keep) continue;
        if (auto r = remove_entry(dirfd, path / name, name, dev); !r) return r;
    }
    return {};
}

Status remove_entry(int dirfd, const fs::path& path, const std::string& name, dev_t dev) {
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return fail(sys_error(errno));
    }
    if (S_ISDIR(st.st_mode)) {
        // Another filesystem mounted inside is someone else's data.
        if (st.st_dev != dev) return fail(sys_error(EXDEV));
        DirFd sub{::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
        if (sub.fd < 0) return fail(sys_error(errno));
        if (auto r = remove_contents(sub.fd, path, dev, {}); !r) return r;
        if (int e = fs_fault(FsOp::Remove, path)) return fail(sys_error(e));
        if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) return fail(sys_error(errno));
        return {};
    }
    if (int e = fs_fault(FsOp::Remove, path)) return fail(sys_error(e));
    if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) return fail(sys_error(errno));
    return {};
}

} // namespace

Result<std::vector<DirEntry>> list_dir(const fs::path& dir) {
    if (int e = fs_fault(FsOp::List, dir)) return fail(sys_error(e));
    DirFd fd{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (fd.fd < 0) return fail(sys_error(errno));
    auto names = names_in(fd.fd);
    if (!names) return fail(names.error());
    std::vector<DirEntry> out;
    out.reserve(names->size());
    for (auto& n : *names) {
        DirEntry e;
        struct stat st {};
        if (::fstatat(fd.fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            e.info = info_from(st);
        else
            e.stat_errno = errno;
        e.name = std::move(n);
        out.push_back(std::move(e));
    }
    return out;
}

Result<EntryInfo> stat_nofollow(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return fail(sys_error(errno));
    return info_from(st);
}

std::optional<FileId> file_identity(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Status make_dir_tree(const fs::path& dir) {
    fs::path cur;
    for (const auto& part : dir) {
        cur /= part;
        if (part == "/" || part.empty()) continue;
        struct stat st {};
        if (::stat(cur.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return fail(sys_error(ENOTDIR));
            continue;
        }
        if (int e = fs_fault(FsOp::Mkdir, cur)) return fail(sys_error(e));
        if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return fail(sys_error(errno));
    }
    return {};
}

Status rename_path(const fs::path& from, const fs::path& to) {
    if (int e = fs_fault(FsOp::Rename, from)) return fail(sys_error(e));
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(sys_error(errno));
    return {};
}

Status delete_file(const fs::path& p) {
    if (int e = fs_fault(FsOp::Remove, p)) return fail(sys_error(e));
    if (::unlink(p.c_str()) != 0) return fail(sys_error(errno));
    return {};
}

Status remove_empty_dir(const fs::path& dir) {
    if (int e = fs_fault(FsOp::Remove, dir)) return fail(sys_error(e));
    if (::rmdir(dir.c_str()) != 0) return fail(sys_error(errno));
    return {};
}

Status remove_tree(const fs::path& dir, const std::vector<std::string>& last) {
    DirFd fd{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (fd.fd < 0) return fail(sys_error(errno));
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) return fail(sys_error(errno));
    if (auto r = remove_contents(fd.fd, dir, st.st_dev, last); !r) return r;
    for (const auto& name : last)
        if (auto r = remove_entry(fd.fd, dir / name, name, st.st_dev); !r) return r;
    if (int e = fs_fault(FsOp::Remove, dir)) return fail(sys_error(e));
    if (::rmdir(dir.c_str()) != 0) return fail(sys_error(errno));
    return {};
}

Status sync_filesystem(const fs::path& p) {
    DirFd fd{::open(p.c_str(), O_RDONLY | O_CLOEXEC)};
    if (fd.fd < 0) return fail(sys_error(errno));
    if (int e = fs_fault(FsOp::Sync, p)) return fail(sys_error(e));
    if (::syncfs(fd.fd) != 0) return fail(sys_error(errno));
    return {};
}

FileHandle::FileHandle(FileHandle&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        path_ = std::move(o.path_);
        o.fd_ = -1;
    }
    return *this;
}

FileHandle::~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
}

Result<FileHandle> FileHandle::open_read(const fs::path& p) {
    if (int e = fs_fault(FsOp::Open, p)) return fail(sys_error(e));
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(sys_error(errno));
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return FileHandle(fd, p);
}

Result<FileHandle> FileHandle::create(const fs::path& p) {
    if (int e = fs_fault(FsOp::Open, p)) return fail(sys_error(e));
    const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(sys_error(errno));
    return FileHandle(fd, p);
}

Result<std::size_t> FileHandle::read(char* buf, std::size_t n) {
    if (int e = fs_fault(FsOp::Read, path_)) return fail(sys_error(e));
    for (;;) {
        const ssize_t r = ::read(fd_, buf, n);
        if (r >= 0) return static_cast<std::size_t>(r);
        if (errno != EINTR) return fail(sys_error(errno));
    }
}

Result<std::size_t> FileHandle::read_at(char* buf, std::size_t n, std::uint64_t offset) {
    if (int e = fs_fault(FsOp::Read, path_)) return fail(sys_error(e));
    for (;;) {
        const ssize_t r = ::pread(fd_, buf, n, static_cast<off_t>(offset));
        if (r >= 0) return static_cast<std::size_t>(r);
        if (errno != EINTR) return fail(sys_error(errno));
    }
}

Result<std::size_t> FileHandle::copy_from(FileHandle& from, std::size_t n) {
    if (int e = fs_fault(FsOp::Read, from.path_)) return fail(sys_error(e));
    if (int e = fs_fault(FsOp::Write, path_)) return fail(sys_error(e));
    // These say "not between these two files", never "the data is bad":
    // the next, slower way is tried.
    const auto unsupported = [](int e) { return e == EXDEV || e == ENOSYS || e == EOPNOTSUPP || e == EINVAL; };
    for (;;) {
        const ssize_t r = ::copy_file_range(from.fd_, nullptr, fd_, nullptr, n, 0);
        if (r >= 0) return static_cast<std::size_t>(r);
        if (errno == EINTR) continue;
        if (!unsupported(errno)) return fail(sys_error(errno));
        break;
    }
    for (;;) {
        const ssize_t r = ::sendfile(fd_, from.fd_, nullptr, n);
        if (r >= 0) return static_cast<std::size_t>(r);
        if (errno == EINTR) continue;
        if (!unsupported(errno)) return fail(sys_error(errno));
        break;
    }
    std::vector<char> buf(std::min<std::size_t>(n, 1 << 20));
    ssize_t r = 0;
    do {
        r = ::read(from.fd_, buf.data(), buf.size());
    } while (r < 0 && errno == EINTR);
    if (r < 0) return fail(sys_error(errno));
    std::size_t off = 0;
    while (off < static_cast<std::size_t>(r)) {
        const ssize_t w = ::write(fd_, buf.data() + off, static_cast<std::size_t>(r) - off);
        if (w < 0) {
            if (errno == EINTR) continue;
            return fail(sys_error(errno));
        }
        off += static_cast<std::size_t>(w);
    }
    return static_cast<std::size_t>(r);
}

void FileHandle::start_writeback(std::uint64_t offset, std::uint64_t n) {
    (void)::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
}

Status FileHandle::write_all(const char* buf, std::size_t n) {
    if (int e = fs_fault(FsOp::Write, path_)) return fail(sys_error(e));
    std::size_t off = 0;
    while (off < n) {
        const ssize_t w = ::write(fd_, buf + off, n - off);
        if (w < 0) {
            if (errno == EINTR) continue;
            return fail(sys_error(errno));
        }
        off += static_cast<std::size_t>(w);
    }
    return {};
}

Status FileHandle::set_mtime_ns(std::int64_t ns) {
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
    if (::futimens(fd_, times) != 0) return fail(sys_error(errno));
    return {};
}

Status FileHandle::close() {
    if (fd_ < 0) return {};
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return fail(sys_error(errno));
    return {};
}

} // namespace bm::platform

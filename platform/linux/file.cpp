#include "platform/file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "platform/fs.hpp"

namespace bm::platform {

namespace {

CoreError io_at(const std::filesystem::path& p, int err) {
    return CoreError::io(std::generic_category().message(err) + " (" + p.string() + ")");
}

} // namespace

Result<FileAttrs> file_attrs(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return fail(io_at(p, errno));
    FileAttrs a;
    a.regular = S_ISREG(st.st_mode);
    a.size = static_cast<std::uint64_t>(st.st_size);
    if (st.st_mtim.tv_sec >= 0)
        a.mtime_ns = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ULL +
                     static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
    return a;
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
    const int flags = mode == Mode::Read ? O_RDONLY : O_RDWR | O_CREAT;
    const int fd = ::open(p.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) return fail(io_at(p, errno));
    File f;
    f.fd_ = fd;
    f.path_ = p;
    if (mode == Mode::Read) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) return fail(io_at(p, EISDIR));
    }
    return f;
}

Result<std::size_t> File::read(char* dest, std::size_t cap) {
    if (int e = fs_fault(FsOp::Read, path_)) return fail(io_at(path_, e));
    for (;;) {
        const ssize_t n = ::read(fd_, dest, cap);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail(io_at(path_, errno));
    }
}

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

Status File::set_size(std::uint64_t size) {
    if (int e = fs_fault(FsOp::Write, path_)) return fail(io_at(path_, e));
    if (size > static_cast<std::uint64_t>(INT64_MAX)) return fail(io_at(path_, EFBIG));
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return fail(io_at(path_, errno));
    return {};
}

Result<std::uint64_t> File::size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail(io_at(path_, errno));
    return static_cast<std::uint64_t>(st.st_size);
}

Status File::sync_data() {
    if (int e = fs_fault(FsOp::Sync, path_)) return fail(io_at(path_, e));
    if (::fdatasync(fd_) != 0) return fail(io_at(path_, errno));
    return {};
}

void File::advise_sequential() { ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL); }

Status File::close() {
    if (fd_ < 0) return {};
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return fail(io_at(path_, errno));
    return {};
}

Status rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (int e = fs_fault(FsOp::Rename, to)) return fail(io_at(to, e));
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(io_at(to, errno));
    return {};
}

Status remove_file(const std::filesystem::path& p) {
    if (int e = fs_fault(FsOp::Remove, p)) return fail(io_at(p, e));
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return fail(io_at(p, errno));
    return {};
}

Status make_dirs(const std::filesystem::path& p) {
    if (int e = fs_fault(FsOp::Mkdir, p)) return fail(io_at(p, e));
    std::error_code ec;
    std::filesystem::create_directories(p, ec);
    if (ec) return fail(CoreError::io(ec.message() + " (" + p.string() + ")"));
    return {};
}

} // namespace bm::platform

#include "platform/fs.hpp"

#include "platform/linux/io_error.hpp"

#include "platform/file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace bm::platform {

// Weak: a test executable that links the fault hook replaces it, and no other
// executable can, since nothing else defines the symbol.
[[gnu::weak]] int fs_fault(FsOp, const std::filesystem::path&) { return 0; }

Result<std::string> read_file(const std::filesystem::path& p) {
    if (int e = fs_fault(FsOp::Open, p)) return fail(io_at(p, e));
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(io_at(p, errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        const int e = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(fd);
        return fail(io_at(p, e));
    }
    std::string out;
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        if (int e = fs_fault(FsOp::Read, p)) {
            ::close(fd);
            return fail(io_at(p, e));
        }
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            return fail(io_at(p, e));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

Result<std::optional<std::string>> read_state_file(const std::filesystem::path& p, std::uint64_t max_bytes) {
    // The entry itself first: a missing file is no error, and a link, a pipe
    // or a device is refused before anything opens it.
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return fail(io_at(p, errno));
    }
    const auto refuse_size = [](std::uint64_t size) {
        return fail(CoreError::io("too large (" + std::to_string(size) + " bytes)"));
    };
    if (!S_ISREG(st.st_mode)) return fail(CoreError::io("not a regular file"));
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return refuse_size(static_cast<std::uint64_t>(st.st_size));
    // Opened the same careful way, so whatever replaced the file meanwhile is
    // refused too; a file that grew is read no further than the limit.
    auto file = File::open(p, File::Mode::ReadNoFollow);
    if (!file) return fail(std::move(file.error()));
    auto size = file->size();
    if (!size) return fail(std::move(size.error()));
    if (*size > max_bytes) return refuse_size(*size);
    std::string out(static_cast<std::size_t>(*size) + 1, '\0');
    std::size_t got = 0;
    for (;;) {
        if (got == out.size()) {
            if (out.size() > max_bytes) return refuse_size(out.size());
            out.resize(std::min<std::uint64_t>(out.size() * 2, max_bytes + 1));
        }
        auto n = file->read(out.data() + got, out.size() - got);
        if (!n) return fail(std::move(n.error()));
        if (*n == 0) break;
        got += *n;
    }
    out.resize(got);
    return std::optional<std::string>(std::move(out));
}

Status write_file_atomic(const std::filesystem::path& target, const std::filesystem::path& tmp,
                         std::string_view bytes) {
    // A new file, never one reached through whatever sat at the temporary
    // name (a link there would have its target overwritten). The launcher's
    // state files are the player's alone (0600) from the moment they exist:
    // a file made readable to all and narrowed after could be opened in
    // between, and what is written later read through that descriptor.
    if (auto removed = remove_file(tmp); !removed) return removed;
    if (auto written = write_new_file(tmp, bytes, 0600); !written) return written;
    return rename_over(tmp, target);
}

std::filesystem::path tmp_sibling(const std::filesystem::path& target, std::string_view new_ext) {
    std::filesystem::path p = target;
    p.replace_extension(std::string(new_ext));
    return p;
}

Result<std::filesystem::path> resolve_dot_dot(const std::filesystem::path& p) {
    std::filesystem::path out = p.root_path();
    for (const auto& part : p.relative_path()) {
        if (part.empty() || part == ".") continue;
        if (part != "..") {
            out /= part;
            continue;
        }
        struct stat st {};
        if (::lstat(out.c_str(), &st) != 0) {
            if (errno != ENOENT) return fail(io_at(out, errno));
            out = out.parent_path();
            continue;
        }
        std::unique_ptr<char, decltype(&std::free)> real(::realpath(out.c_str(), nullptr), &std::free);
        if (!real) return fail(io_at(out, errno));
        if (::stat(real.get(), &st) != 0) return fail(io_at(out, errno));
        if (!S_ISDIR(st.st_mode)) return fail(io_at(out, ENOTDIR));
        out = std::filesystem::path(real.get()).parent_path();
    }
    return out;
}

Result<std::filesystem::path> make_private_dir(const std::filesystem::path& parent, std::string_view prefix) {
    std::string pattern = (parent / prefix).string() + "XXXXXX";
    if (int e = fs_fault(FsOp::Mkdir, pattern)) return fail(io_at(pattern, e));
    // mkdtemp creates the folder 0700 and never reuses an existing name.
    if (::mkdtemp(pattern.data()) == nullptr) return fail(io_at(parent, errno));
    return std::filesystem::path(pattern);
}

Status write_new_file(const std::filesystem::path& p, std::string_view bytes, unsigned mode) {
    if (int e = fs_fault(FsOp::Open, p)) return fail(io_at(p, e));
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return fail(io_at(p, errno));
    auto fail_closed = [&](int e) {
        ::close(fd);
        ::unlink(p.c_str());
        return fail(io_at(p, e));
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (int e = fs_fault(FsOp::Write, p)) return fail_closed(e);
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_closed(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (int e = fs_fault(FsOp::Sync, p)) return fail_closed(e);
    if (::fsync(fd) != 0) return fail_closed(errno);
    // The umask may have taken bits the caller asked for (an installer must
    // stay executable).
    if (::fchmod(fd, mode) != 0) return fail_closed(errno);
    ::close(fd);
    return {};
}

} // namespace bm::platform

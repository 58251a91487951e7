/*
 * Lists folders with a no-follow stat of each entry, and deletes folder trees through open
 * directory descriptors, so each step names an entry relative to its parent's descriptor rather
 * than by full path. remove_tree opens the root, records its device and hands both to
 * remove_contents, which lists the names and calls remove_entry for each; remove_entry recurses
 * into subfolders through remove_contents before unlinking them. Entries that vanish meanwhile
 * count as removed, while network mounts and other filesystems stop the deletion with EXDEV.
 * fs_fault is asked before each list and remove, and a nonzero answer is returned as the error.
 */
#include "platform/tree.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fs.hpp"
#include "platform/volumes.hpp"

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
    // A negative st_size is clamped to 0 so the unsigned field cannot wrap.
    info.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    // Nanoseconds since the epoch: tv_sec 2 and tv_nsec 5 give 2000000005.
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
    // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
    // handed over and the caller's dirfd stays open for the fstatat and unlinkat calls that
    // follow.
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
        // readdir returns null both at the end and on error; clearing errno first is how the two
        // are told apart.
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
        // The entries for the folder itself and its parent are skipped, so no caller stats or
        // recurses into them.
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
        // A linear search of `later`, which from remove_tree holds the names that are deleted only
        // after everything else.
        for (const auto& l : later)
            if (l == name) keep = true;
        if (keep) continue;
        // The first failure stops the walk and is returned; entries deleted before it stay
        // deleted.
        if (auto r = remove_entry(dirfd, path / name, name, dev); !r) return r;
    }
    return {};
}

Status remove_entry(int dirfd, const fs::path& path, const std::string& name, dev_t dev) {
    // Someone else's data, and its stat may never return.
    if (on_network_mount(path)) return fail(sys_error(EXDEV));
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW judges a symlink as itself, so one pointing at a folder is unlinked, not
    // descended into.
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return fail(sys_error(errno));
    }
    if (S_ISDIR(st.st_mode)) {
        // Another filesystem mounted inside is someone else's data.
        if (st.st_dev != dev) return fail(sys_error(EXDEV));
        // What vanished meanwhile was deleted by another deleter of the same tree.
        DirFd sub{::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
        // O_NOFOLLOW also means a folder swapped for a symlink after the fstatat is refused here
        // instead of followed.
        if (sub.fd < 0) {
            if (errno == ENOENT) return {};
            return fail(sys_error(errno));
        }
        // The recursion descends by sub.fd; `path`, already ending in this entry's name, serves
        // only fault checks and nested network tests.
        if (auto r = remove_contents(sub.fd, path, dev, {}); !r) return r;
        if (int e = fs_fault(FsOp::Remove, path)) return fail(sys_error(e));
        // AT_REMOVEDIR removes the now empty folder; ENOENT means another deleter got there first.
        if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return fail(sys_error(errno));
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
    // A network filesystem mounted here is listed unexamined: its server
    // may be gone, and a stat of it would then never return.
    const auto network = network_mount_points();
    std::vector<DirEntry> out;
    out.reserve(names->size());
    for (auto& n : *names) {
        DirEntry e;
        struct stat st {};
        // An empty network list skips the per-entry prefix test; entries on a network mount get
        // EREMOTE in stat_errno and no info.
        if (!network.empty() && on_network_mount(dir / n, network))
            e.stat_errno = EREMOTE;
        else if (::fstatat(fd.fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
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
    // Follows symlinks, unlike stat_nofollow: two links to one file give the same device and inode
    // pair.
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Status remove_empty_dir(const fs::path& dir) {
    if (int e = fs_fault(FsOp::Remove, dir)) return fail(sys_error(e));
    if (::rmdir(dir.c_str()) != 0) return fail(sys_error(errno));
    return {};
}

Status remove_tree(const fs::path& dir, const std::vector<std::string>& last) {
    // O_NOFOLLOW makes open fail when `dir` itself is a symlink, so the tree behind a link is not
    // deleted.
    DirFd fd{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (fd.fd < 0) return fail(sys_error(errno));
    struct stat st {};
    // The root's device bounds the walk: any folder on another device ends it with EXDEV.
    if (::fstat(fd.fd, &st) != 0) return fail(sys_error(errno));
    if (auto r = remove_contents(fd.fd, dir, st.st_dev, last); !r) return r;
    // Names in `last` are removed only after all other contents are gone, in the order given.
    for (const auto& name : last)
        if (auto r = remove_entry(fd.fd, dir / name, name, st.st_dev); !r) return r;
    if (int e = fs_fault(FsOp::Remove, dir)) return fail(sys_error(e));
    // The root goes by path once empty; ENOENT here counts as done.
    if (::rmdir(dir.c_str()) != 0 && errno != ENOENT) return fail(sys_error(errno));
    return {};
}

} // namespace bm::platform

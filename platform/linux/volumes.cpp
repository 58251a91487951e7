/*
 * Reads the process's mount table to decide where to search for files, which mounts are network
 * ones, and which folders belong to the system. Each mountinfo line is split on blanks, its mount
 * point unescaped and its filesystem type read after the lone '-' field; the type and path tables
 * below then sort mounts into search roots and network mounts. NetworkMounts caches the network
 * list and parses it again only when a poll on mountinfo reports a change. Helpers given a path
 * that may not exist yet measure its nearest existing ancestor instead.
 */
#include "platform/volumes.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/env.hpp"
#include "platform/fs.hpp"

namespace bm::platform {

namespace fs = std::filesystem;

namespace {

// Filesystems that never hold a player's files: kernel views, memory-backed
// scratch space, container layers and read-only package images.
constexpr std::array<std::string_view, 33> kPseudoFs{
    "proc",      "sysfs",           "tmpfs",       "devtmpfs", "devpts",  "cgroup", "cgroup2",       "securityfs",
    "pstore",    "debugfs",         "tracefs",     "configfs", "fusectl", "mqueue", "hugetlbfs",     "bpf",
    "autofs",    "binfmt_misc",     "overlay",     "squashfs", "nsfs",    "ramfs",  "rpc_pipefs",    "efivarfs",
    "selinuxfs", "fuse.gvfsd-fuse", "fuse.portal", "nfsd",     "aufs",    "shm",    "fuse.snapfuse", "iso9660",
    "erofs"};

// Filesystems reached over the network: a stat or a listing of one whose
// server is gone can block for minutes, so discovery never searches them.
constexpr std::array<std::string_view, 22> kNetworkFs{
    "nfs",         "nfs4",           "cifs",           "smb3",        "smbfs",        "ncpfs",
    "afs",         "coda",           "ceph",           "glusterfs",   "lustre",       "9p",
    "davfs",       "fuse.sshfs",     "fuse.rclone",    "fuse.s3fs",   "fuse.gcsfuse", "fuse.curlftpfs",
    "fuse.davfs2", "fuse.glusterfs", "fuse.ceph-fuse", "fuse.juicefs"};

// Mount points below these belong to the system, not to the player...
constexpr std::array<std::string_view, 10> kSystemMountPrefixes{"/proc", "/sys", "/dev", "/run",  "/boot",
                                                                "/etc",  "/usr", "/var", "/snap", "/tmp"};

// ...except these places inside them, where players keep their files:
// removable drives (/run/media/$USER/...) and, on image-based desktops, the
// real homes and mount points behind the /home and /mnt links.
constexpr std::array<std::string_view, 3> kUserPlacesInSystemTrees{"/run/media", "/var/home", "/var/mnt"};

bool under(std::string_view path, std::string_view prefix) {
    // A prefix matches only at a path boundary: /run matches /run and /run/media but not /runtime.
    return path == prefix || (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/');
}

template <std::size_t N> bool is_one_of(std::string_view s, const std::array<std::string_view, N>& set) {
    for (auto x : set)
        if (s == x) return true;
    return false;
}

template <std::size_t N> bool under_any(std::string_view path, const std::array<std::string_view, N>& prefixes) {
    for (auto prefix : prefixes)
        if (under(path, prefix)) return true;
    return false;
}

// mountinfo escapes blanks, tabs, line feeds and backslashes as \ooo.
std::string unescape_mount(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto oct = [](char c) { return c >= '0' && c <= '7'; };
        // \040 decodes to 0*64+4*8+0 = 32, a blank, so /mnt/my\040disk becomes /mnt/my disk; a
        // backslash not followed by three octal digits is copied as is.
        if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
            out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
            i += 3;
            continue;
        }
        out.push_back(s[i]);
    }
    return out;
}

std::vector<std::string_view> split_blanks(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        // Runs of blanks count as one separator, and leading or trailing blanks yield no empty
        // field.
        while (i < line.size() && line[i] == ' ')
            ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ')
            ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// The path itself when it exists, else its nearest existing ancestor.
std::optional<fs::path> nearest_existing(const fs::path& p, struct stat& st) {
    fs::path cur = p;
    for (;;) {
        // Each missing component is dropped in turn: for /home/u/new/dir with only /home/u
        // present, stat fails twice and /home/u is returned with st filled for it.
        if (!cur.empty() && ::stat(cur.c_str(), &st) == 0) return cur;
        // Ends with nothing once the path is emptied or only a root is left; for a relative a/b,
        // after both a/b and a fail.
        if (cur.empty() || !cur.has_relative_path() || cur.parent_path() == cur) return std::nullopt;
        cur = cur.parent_path();
    }
}

void push_unique(std::vector<fs::path>& out, fs::path p) {
    // Normalising and dropping a trailing slash make /a/./b and /a/b/ count as the same entry as
    // /a/b.
    p = p.lexically_normal();
    if (p.has_relative_path() && p.filename().empty()) p = p.parent_path(); // drop a trailing '/'
    for (const auto& q : out)
        if (q == p) return;
    out.push_back(std::move(p));
}

// Calls `each(mount point, fstype)` for every well-formed mountinfo line.
template <class F> void for_each_mount(std::string_view text, F each) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        const auto f = split_blanks(line);
        // id parent major:minor root mount-point options [optional...] - fstype source super-options
        std::size_t dash = 6;
        // Optional fields vary in number, so the '-' is sought from field 6 on, the first place it
        // can stand: in "36 35 98:0 /mnt1 /mnt2 rw master:1 - ext3 /dev/root rw" it is field 7 and
        // the type, ext3, field 8.
        while (dash < f.size() && f[dash] != "-")
            ++dash;
        // Lines too short to hold a mount point, or lacking a field after the '-', are skipped, as
        // are mount points not starting with '/'.
        if (f.size() < 5 || dash + 1 >= f.size()) continue;
        const std::string mount = unescape_mount(f[4]);
        if (mount.empty() || mount[0] != '/') continue;
        each(mount, f[dash + 1]);
    }
}

std::optional<std::string> injected_mountinfo() {
    auto file = env("QUILLANE_TESTS_MOUNTINFO");
    if (!file || file->empty()) return std::nullopt;
    auto text = read_file(*file);
    // A variable naming an unreadable file yields an empty table rather than a fallback to the
    // real one.
    return text ? std::move(*text) : std::string();
}

std::optional<std::string> mountinfo_text() {
    if (auto injected = injected_mountinfo()) return injected;
    auto text = read_file("/proc/self/mountinfo");
    if (!text) return std::nullopt;
    return std::move(*text);
}

// The network mount points of this process's table, parsed again only after
// the kernel reports a change (mountinfo polls with POLLPRI on a change).
class NetworkMounts {
  public:
    std::shared_ptr<const std::vector<fs::path>> current() {
        std::lock_guard lock(mu_);
        // The descriptor is opened once and kept for polling; if the open fails it is tried again
        // on the next call, and the table is then parsed only on the first call.
        if (fd_ < 0) fd_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
        bool changed = !mounts_;
        if (fd_ >= 0) {
            struct pollfd p {
                fd_, POLLPRI, 0
            };
            // A zero timeout makes the poll a check, not a wait; POLLPRI or POLLERR is taken as a
            // change of the table.
            if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLPRI | POLLERR)) != 0) changed = true;
        }
        if (changed) {
            auto text = read_file("/proc/self/mountinfo");
            // A failed read caches an empty list, so until a change is reported no path counts as
            // on a network mount.
            mounts_ = std::make_shared<const std::vector<fs::path>>(text ? network_mounts_from_mountinfo(*text)
                                                                         : std::vector<fs::path>{});
        }
        // Handing out the shared pointer lets a caller keep using a list after a later call
        // replaces it.
        return mounts_;
    }

  private:
    std::mutex mu_;
    int fd_ = -1;
    std::shared_ptr<const std::vector<fs::path>> mounts_;
};

NetworkMounts& network_mounts() {
    static NetworkMounts* mounts = new NetworkMounts; // used by scans until the process ends
    return *mounts;
}

} // namespace

std::vector<fs::path> mount_roots_from_mountinfo(std::string_view text) {
    std::vector<fs::path> out;
    for_each_mount(text, [&](const std::string& mount, std::string_view fstype) {
        // E.g. an ext4 mount at /run/media/u/disk is kept, one at /boot is dropped, and one at
        // /home is kept as it is under no system prefix.
        if (is_one_of(fstype, kPseudoFs) || is_one_of(fstype, kNetworkFs)) return;
        if (under_any(mount, kSystemMountPrefixes) && !under_any(mount, kUserPlacesInSystemTrees)) return;
        push_unique(out, fs::path(mount));
    });
    return out;
}

std::vector<fs::path> network_mounts_from_mountinfo(std::string_view text) {
    std::vector<fs::path> out;
    for_each_mount(text, [&](const std::string& mount, std::string_view fstype) {
        if (is_one_of(fstype, kNetworkFs)) push_unique(out, fs::path(mount));
    });
    return out;
}

std::vector<fs::path> network_mount_points() {
    // An injected table is parsed on every call and never touches the cache.
    if (auto injected = injected_mountinfo()) return network_mounts_from_mountinfo(*injected);
    return *network_mounts().current();
}

bool on_network_mount(const fs::path& p, const std::vector<fs::path>& mounts) {
    // Relative paths never match, as for_each_mount passes on only mount points starting with '/'.
    if (mounts.empty() || !p.is_absolute()) return false;
    fs::path n = p.lexically_normal();
    // Normalised like push_unique's entries, so /mnt/nas/./x/ becomes /mnt/nas/x and is found
    // under the mount /mnt/nas.
    if (n.has_relative_path() && n.filename().empty()) n = n.parent_path();
    for (const auto& m : mounts)
        if (under(n.native(), m.native())) return true;
    return false;
}

bool on_network_mount(const fs::path& p) { return on_network_mount(p, network_mount_points()); }

std::vector<fs::path> search_roots() {
    std::vector<fs::path> out;
    // A colon-separated list replaces all discovery; empty pieces, as in a::b, are skipped, and a
    // set but empty variable gives no roots.
    if (auto injected = env("QUILLANE_TESTS_SEARCH_ROOTS")) {
        std::size_t pos = 0;
        const std::string& s = *injected;
        // The <= lets the piece after the last colon be taken; pos = end + 1 then passes the size
        // and ends the loop.
        while (pos <= s.size()) {
            std::size_t end = s.find(':', pos);
            if (end == std::string::npos) end = s.size();
            if (end > pos) push_unique(out, fs::path(s.substr(pos, end - pos)));
            pos = end + 1;
        }
        return out;
    }
    // HOME comes first and is kept only when it is an existing directory; a mount root equal to it
    // is not added twice.
    if (auto home = env("HOME"); home && !home->empty()) {
        struct stat st {};
        if (::stat(home->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) push_unique(out, fs::path(*home));
    }
    if (auto text = mountinfo_text()) {
        for (auto& m : mount_roots_from_mountinfo(*text)) {
            struct stat st {};
            if (::stat(m.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) push_unique(out, m);
        }
    }
    return out;
}

bool same_filesystem(const fs::path& a, const fs::path& b) {
    struct stat sa {
    }, sb{};
    // Paths not yet created are compared through their nearest existing ancestors, so /data/new
    // and /data/old on one disk match; either lacking one gives false.
    if (!nearest_existing(a, sa) || !nearest_existing(b, sb)) return false;
    return sa.st_dev == sb.st_dev;
}

std::optional<std::uint64_t> free_bytes(const fs::path& p) {
    struct stat st {};
    const auto at = nearest_existing(p, st);
    if (!at) return std::nullopt;
    struct statvfs vfs {};
    if (::statvfs(at->c_str(), &vfs) != 0) return std::nullopt;
    // Blocks free to unprivileged users times the fragment size: 1000 blocks of 4096 bytes give
    // 4096000.
    return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

bool can_create_folder(const fs::path& p) {
    struct stat st {};
    const auto at = nearest_existing(p, st);
    // A missing folder counts as creatable when its nearest existing ancestor is a folder the
    // process can write to and enter; a file in the way gives false.
    if (!at || !S_ISDIR(st.st_mode)) return false;
    if (fs_fault(FsOp::Mkdir, *at) != 0) return false;
    return ::access(at->c_str(), W_OK | X_OK) == 0;
}

std::vector<fs::path> system_dirs(bool allow_temp) {
    std::vector<fs::path> out;
    const auto add_env = [&](const char* name) {
        if (auto v = env(name); v && !v->empty()) out.emplace_back(*v);
    };
    // Temporary locations join only when allow_temp is false; each variable adds a folder only
    // when set and non-empty.
    if (!allow_temp) {
        add_env("TEMP");
        add_env("TMP");
    }
    for (const char* name :
         {"SystemRoot", "windir", "ProgramFiles", "ProgramFiles(x86)", "ProgramW6432", "ProgramData"})
        add_env(name);
    for (const char* dir : {"/usr", "/etc", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/boot", "/dev",
                            "/proc", "/sys", "/run", "/var"})
        out.emplace_back(dir);
    if (!allow_temp) {
        add_env("TMPDIR");
        out.emplace_back("/tmp");
    }
    return out;
}

std::vector<fs::path> user_places_in_system_dirs() {
    std::vector<fs::path> out(kUserPlacesInSystemTrees.begin(), kUserPlacesInSystemTrees.end());
    // HOME is added only when set and absolute.
    if (auto home = env("HOME"); home && !home->empty() && home->front() == '/') out.emplace_back(*home);
    return out;
}

} // namespace bm::platform

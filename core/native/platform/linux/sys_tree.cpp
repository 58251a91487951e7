/*
 * Reads files below the tree's root with bounded sizes and turns every errno into the Windows
 * error code callers keep. read_bytes is the one reading path: it checks the test fault hook
 * before opening. read_text, read_number and udev_property build on it, trimming or parsing its
 * bytes. list_dir gives capped names in natural order, and the small helpers test existence, join
 * paths and resolve links for the platform readers.
 */
#include "sys_tree.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace bm::fp::sys {

namespace {

// The most names list_dir collects from one folder.
constexpr std::size_t kMaxListing = 4096;

// Digits compare by value, so "sdb" < "sdaa" is not asked and "nvme2" < "nvme10".
bool natural_less(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
            std::size_t ie = i, je = j;
            while (ie < a.size() && std::isdigit(static_cast<unsigned char>(a[ie])))
                ++ie;
            while (je < b.size() && std::isdigit(static_cast<unsigned char>(b[je])))
                ++je;
            const std::string na = a.substr(i, ie - i), nb = b.substr(j, je - j);
            // Leading zeros are dropped, so "007" and "7" are equal values. A longer value string
            // is larger, so "10" sorts after "9".
            const std::size_t za = na.find_first_not_of('0'), zb = nb.find_first_not_of('0');
            const std::string va = za == std::string::npos ? "" : na.substr(za);
            const std::string vb = zb == std::string::npos ? "" : nb.substr(zb);
            if (va.size() != vb.size()) return va.size() < vb.size();
            // Equal runs of digits move both strings past them, so "a01x" and "a1y" are decided by
            // "x" against "y".
            if (va != vb) return va < vb;
            i = ie;
            j = je;
            continue;
        }
        if (a[i] != b[j]) return a[i] < b[j];
        ++i;
        ++j;
    }
    // When one string runs out, the shorter remainder is less, so "sd" comes before "sda". Equal
    // remainders give false both ways, so "a01" and "a1" count as equal.
    return a.size() - i < b.size() - j;
}

} // namespace

// 0 stays 0, and any errno not listed becomes kGenFailure.
std::uint32_t windows_error(int e) {
    switch (e) {
    case 0: return 0;
    case ENOENT: return winerr::kFileNotFound;
    case ENOTDIR: return winerr::kPathNotFound;
    case EACCES:
    case EPERM: return winerr::kAccessDenied;
    case ENOMEM: return winerr::kNotEnoughMemory;
    case EINVAL: return winerr::kInvalidParameter;
    case EIO: return winerr::kIoDevice;
    case EOPNOTSUPP:
    case ENOTTY:
    case ENXIO:
    case ENODEV: return winerr::kNotSupported;
    case EMFILE:
    case ENFILE: return 4; // too many open files
    case EBUSY: return 170;
    default: return winerr::kGenFailure;
    }
}

bool exists(const std::string& path) {
    struct stat st {};
    // lstat looks at the link itself, so a dangling symbolic link still counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

std::string child_path(const std::string& dir, const std::string& name, const char* below) {
    std::string path = dir;
    path.append("/").append(name).append(below);
    return path;
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

std::string link_basename(const std::string& path) {
    char target[4096];
    // readlink writes no terminator, so one byte is kept free for it. A failure or an empty target
    // gives an empty string, and a target without a slash is returned whole.
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) return {};
    target[n] = '\0';
    const char* slash = std::strrchr(target, '/');
    return slash ? slash + 1 : target;
}

std::string real_path(const std::string& path) {
    // realpath with a null buffer allocates the result, which is copied and then freed with free.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return {};
    std::string out(resolved);
    std::free(resolved);
    return out;
}

Listing list_dir(const std::string& path) {
    Listing out;
    DIR* dir = ::opendir(path.c_str());
    if (!dir) {
        out.error = windows_error(errno);
        return out;
    }
    while (const dirent* e = ::readdir(dir)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        // The cap applies in readdir order, before sorting. So when a folder has more names, which
        // ones are kept does not follow natural order.
        if (out.names.size() >= kMaxListing) break;
        out.names.emplace_back(e->d_name);
    }
    ::closedir(dir);
    std::sort(out.names.begin(), out.names.end(), natural_less);
    return out;
}

// Trailing slashes are dropped: "/tmp/root/" gives "/tmp/root", so at("/sys") is "/tmp/root/sys".
// "/" or "///" becomes empty, so at() returns the path unchanged.
SysTree::SysTree(std::string root, OpenFault fault) : root_(std::move(root)), fault_(std::move(fault)) {
    while (root_.size() > 1 && root_.back() == '/')
        root_.pop_back();
    if (root_ == "/") root_.clear();
}

RawRead SysTree::read_bytes(const std::string& path, std::size_t max) const {
    RawRead out;
    // A nonzero errno from the test hook fails the read before any open.
    if (const int e = fault(path)) {
        out.error = windows_error(e);
        return out;
    }
    // O_NONBLOCK keeps the open from waiting on special files such as FIFOs.
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        out.error = windows_error(errno);
        return out;
    }
    std::uint8_t chunk[8192];
    // Reads up to 8 KiB at a time until max bytes or end of file. Reads interrupted by a signal
    // are retried. Any other error drops the bytes read so far, while a short file simply returns
    // fewer bytes with no error.
    while (out.bytes.size() < max) {
        const ssize_t n = ::read(fd.get(), chunk, std::min(sizeof chunk, max - out.bytes.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            out.error = windows_error(errno);
            out.bytes.clear();
            return out;
        }
        if (n == 0) break;
        out.bytes.insert(out.bytes.end(), chunk, chunk + n);
    }
    return out;
}

std::optional<std::string> SysTree::read_text(const std::string& path, std::size_t max) const {
    RawRead r = read_bytes(path, max);
    if (r.error) return std::nullopt;
    std::string text(r.bytes.begin(), r.bytes.end());
    // Text is cut at the first NUL, then trailing white space is removed; leading white space
    // stays.
    text.erase(std::find(text.begin(), text.end(), '\0'), text.end());
    while (!text.empty() && std::strchr(" \t\r\n", text.back()))
        text.pop_back();
    return text;
}

std::optional<std::uint64_t> SysTree::read_number(const std::string& path, int base) const {
    const auto text = read_text(path);
    if (!text || text->empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    // Needs at least one digit and ignores anything after the number. With base 16, "0x1af4" reads
    // as 0x1af4. An overflow sets errno and gives nullopt.
    const unsigned long long v = std::strtoull(text->c_str(), &end, base);
    if (errno || end == text->c_str()) return std::nullopt;
    return v;
}

std::string SysTree::udev_property(const std::string& record_path, const std::string& key) const {
    // The record is read up to 65536 bytes. An unreadable record and a missing key both give an
    // empty string.
    const auto text = read_text(record_path, 65536);
    if (!text) return {};
    const std::string wanted = "E:" + key + "=";
    std::size_t pos = 0;
    while (pos < text->size()) {
        std::size_t end = text->find('\n', pos);
        if (end == std::string::npos) end = text->size();
        // The key must start a line, and the first match wins: the line "E:ID_SERIAL_SHORT=abc"
        // with key ID_SERIAL_SHORT gives "abc".
        if (text->compare(pos, wanted.size(), wanted) == 0)
            return text->substr(pos + wanted.size(), end - pos - wanted.size());
        pos = end + 1;
    }
    return {};
}

} // namespace bm::fp::sys

#include "platform/windows_dirs.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

#include "platform/env.hpp"
#include "platform/fs.hpp"

namespace bm::platform {

namespace {

std::optional<std::filesystem::path> wine_prefix() {
    if (auto p = env("WINEPREFIX"); p && !p->empty()) return std::filesystem::path(*p);
    if (auto home = env("HOME"); home && !home->empty()) return std::filesystem::path(*home) / ".wine";
    return std::nullopt;
}

CoreError io_at(const std::filesystem::path& p, int err) {
    return CoreError::io(std::generic_category().message(err) + " (" + p.string() + ")");
}

bool is_dir(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

std::filesystem::path windows_dir() {
    for (const char* var : {"SystemRoot", "windir"}) {
        if (auto v = env(var)) return std::filesystem::path(*v);
    }
    if (auto prefix = wine_prefix()) return *prefix / "drive_c" / "windows";
    return std::filesystem::path("C:\\Windows");
}

std::filesystem::path windows_system_dir() {
    const auto root = windows_dir();
    const auto upper = root / "System32";
    // Wine writes its system folder in lower case; the file system cares.
    if (!is_dir(upper) && is_dir(root / "system32")) return root / "system32";
    return upper;
}

std::optional<std::filesystem::path> local_app_data_dir() {
    if (auto v = env("LOCALAPPDATA")) return std::filesystem::path(*v);
    const auto prefix = wine_prefix();
    const auto user = env("USER");
    if (!prefix || !user || user->empty() || !is_dir(*prefix / "drive_c")) return std::nullopt;
    return *prefix / "drive_c" / "users" / *user / "AppData" / "Local";
}

std::filesystem::path hosts_file() {
    if (auto root = env("SystemRoot")) return std::filesystem::path(*root) / "System32" / "drivers" / "etc" / "hosts";
    return std::filesystem::path("/etc/hosts");
}

Result<bool> is_read_only(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return fail(io_at(p, errno));
    return (st.st_mode & S_IWUSR) == 0;
}

Status clear_read_only(const std::filesystem::path& p) {
    if (int e = fs_fault(FsOp::Write, p)) return fail(io_at(p, e));
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return fail(io_at(p, errno));
    if (::chmod(p.c_str(), (st.st_mode & 07777) | S_IWUSR) != 0) return fail(io_at(p, errno));
    return {};
}

Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (int e = fs_fault(FsOp::Rename, from)) return fail(io_at(from, e));
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
        return fail(io_at(from, errno));
    return {};
}

} // namespace bm::platform

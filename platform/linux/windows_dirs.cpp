/*
 * Finds the Windows folders a game expects, and the Wine prefix that holds them, on Linux. The
 * Windows variables SystemRoot, windir and LOCALAPPDATA win when they are set. Otherwise paths are
 * built under the prefix from wine_prefix, which is WINEPREFIX or the data folder's "wine".
 * prepare_windows_dirs has the given boots make that prefix unless a Windows variable is set. The
 * remaining calls wrap stat, chmod and renameat2 and report errno through io_at.
 */
#include "platform/windows_dirs.hpp"

#include "platform/linux/io_error.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"

namespace bm::platform {

namespace {

// The name Wine gives the player's folder under drive_c/users: $USER, else
// the account's name.
std::optional<std::string> wine_user_name() {
    // An empty $USER counts as unset and falls through to the password entry for the real user id.
    if (auto user = env("USER"); user && !user->empty()) return user;
    const struct passwd* pw = ::getpwuid(::getuid());
    if (pw != nullptr && pw->pw_name != nullptr && *pw->pw_name != '\0') return std::string(pw->pw_name);
    return std::nullopt;
}

bool is_dir(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

Result<std::filesystem::path> wine_prefix() {
    if (auto p = env("WINEPREFIX"); p && !p->empty()) {
        // Wine itself refuses a relative prefix; say so before it does.
        if (p->front() != '/') return fail(CoreError::launch("Wine: WINEPREFIX must be an absolute path: " + *p));
        return std::filesystem::path(*p);
    }
    auto data = data_dir();
    if (!data) return fail(CoreError::launch("Wine: no folder for the game's prefix: " + data.error().text));
    // A data_dir of /home/p/.local/share/cn.brightmere.launcher gives
    // /home/p/.local/share/cn.brightmere.launcher/wine.
    return *data / "wine";
}

bool wine_prefix_made(const std::filesystem::path& prefix) {
    struct stat st {};
    // A prefix counts as made only when the system32 folder and the .update-timestamp regular file
    // both exist; the folder alone is not enough.
    return is_dir(prefix / "drive_c" / "windows" / "system32") &&
           ::stat((prefix / ".update-timestamp").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Status prepare_windows_dirs(WineBoots& boots) {
    // Either variable being set means windows_dir takes its folders from them, so no prefix is
    // made.
    if (env("SystemRoot") || env("windir")) return {};
    auto prefix = wine_prefix();
    if (!prefix) return fail(std::move(prefix.error()));
    auto made = boots.prepare(*prefix);
    if (!made) return fail(std::move(made.error()));
    return {};
}

std::filesystem::path windows_dir() {
    for (const char* var : {"SystemRoot", "windir"}) {
        if (auto v = env(var)) return std::filesystem::path(*v);
    }
    if (auto prefix = wine_prefix()) return *prefix / "drive_c" / "windows";
    // Reached only when wine_prefix fails, for example on a relative WINEPREFIX or when there is
    // no data folder.
    return std::filesystem::path("C:\\Windows");
}

std::filesystem::path windows_system_dir() {
    const auto root = windows_dir();
    auto upper = root / "System32";
    // Wine writes its system folder in lower case; the file system cares.
    if (!is_dir(upper) && is_dir(root / "system32")) return root / "system32";
    return upper;
}

std::optional<std::filesystem::path> local_app_data_dir() {
    if (auto v = env("LOCALAPPDATA")) return std::filesystem::path(*v);
    const auto prefix = wine_prefix();
    const auto user = wine_user_name();
    // A prefix whose drive_c does not exist yet gives no folder at all, rather than a path inside
    // an unmade prefix.
    if (!prefix || !user || !is_dir(*prefix / "drive_c")) return std::nullopt;
    return *prefix / "drive_c" / "users" / *user / "AppData" / "Local";
}

std::filesystem::path hosts_file() {
    // Only SystemRoot is consulted here, not windir.
    if (auto root = env("SystemRoot")) return std::filesystem::path(*root) / "System32" / "drivers" / "etc" / "hosts";
    return std::filesystem::path("/etc/hosts");
}

Result<bool> is_read_only(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return fail(io_at(p, errno));
    // Only the owner's write bit decides: mode 0444 gives true and 0644 gives false, whoever the
    // caller is.
    return (st.st_mode & S_IWUSR) == 0;
}

Status clear_read_only(const std::filesystem::path& p) {
    // A non-zero fs_fault result is reported as that errno before the file is touched;
    // rename_no_replace does the same.
    if (int e = fs_fault(FsOp::Write, p)) return fail(io_at(p, e));
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return fail(io_at(p, errno));
    // The mask 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
    // bits of st_mode, so 0444 becomes 0644.
    if (::chmod(p.c_str(), (st.st_mode & 07777) | S_IWUSR) != 0) return fail(io_at(p, errno));
    return {};
}

Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (int e = fs_fault(FsOp::Rename, from)) return fail(io_at(from, e));
    // RENAME_NOREPLACE makes the kernel fail with EEXIST instead of overwriting an existing `to`;
    // the error is reported against `from`.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
        return fail(io_at(from, errno));
    return {};
}

} // namespace bm::platform

/*
 * Finds where the launcher keeps per-user data and where its own executable lives, and makes
 * folders that only the current user may enter. data_dir follows the XDG base-directory rule,
 * ensure_private_dir creates a folder with mode 0700 or narrows an existing one, and
 * executable_path reads the /proc/self/exe link.
 */
#include "platform/paths.hpp"

#include <cerrno>
#include <climits>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/env.hpp"

namespace bm::platform {

Result<std::filesystem::path> data_dir() {
    std::filesystem::path base;
    // Only an absolute XDG_DATA_HOME counts; a relative or empty one falls back to HOME, so
    // HOME=/home/a gives /home/a/.local/share followed by the app identifier.
    if (auto x = env("XDG_DATA_HOME"); x && !x->empty() && x->front() == '/') {
        base = *x;
    } else if (auto home = env("HOME"); home && !home->empty()) {
        base = std::filesystem::path(*home) / ".local" / "share";
    } else {
        return fail(CoreError::io("no data folder: neither XDG_DATA_HOME nor HOME is set"));
    }
    return base / kAppIdentifier;
}

void ensure_private_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
    // A successful mkdir, or one failing for any reason but EEXIST, ends the call; only an
    // existing entry goes on to the permission check, and no error is reported.
    if (::mkdir(dir.c_str(), 0700) == 0 || errno != EEXIST) return;
    struct stat st {};
    // An existing entry is narrowed only when it is a directory owned by the effective user that
    // grants group or other bits: mode 0755 becomes 0700.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
        ::chmod(dir.c_str(), st.st_mode & 0700);
}

Result<std::filesystem::path> executable_path() {
    char buf[PATH_MAX];
    // readlink writes no terminating NUL, so the returned length n builds the string.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return fail(CoreError::io_errno(errno));
    return std::filesystem::path(std::string(buf, static_cast<std::size_t>(n)));
}

} // namespace bm::platform

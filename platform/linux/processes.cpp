#include "platform/processes.hpp"
#include "base/text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace bm::platform {

namespace {

std::string_view base_name(std::string_view p) {
    const auto cut = p.find_last_of("/\\");
    return cut == std::string_view::npos ? p : p.substr(cut + 1);
}

bool all_digits(const char* s) {
    if (*s == '\0') return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// A process's folder in /proc belongs to the user it runs as.
bool runs_as_us(const std::string& proc) {
    struct stat st {};
    return ::stat(proc.c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

bool exe_matches(const std::string& proc, std::string_view name) {
    char buf[4096];
    const ssize_t n = ::readlink((proc + "/exe").c_str(), buf, sizeof buf - 1);
    if (n <= 0) return false;
    std::string_view target(buf, static_cast<std::size_t>(n));
    constexpr std::string_view deleted = " (deleted)";
    if (target.ends_with(deleted)) target.remove_suffix(deleted.size());
    return iequal_ascii(base_name(target), name);
}

bool argv0_matches(const std::string& proc, std::string_view name) {
    const int fd = ::open((proc + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0) return false;
    std::string_view args(buf, static_cast<std::size_t>(n));
    const auto nul = args.find('\0');
    if (nul != std::string_view::npos) args = args.substr(0, nul);
    return iequal_ascii(base_name(args), name);
}

} // namespace

bool process_running(std::string_view exe_name) {
    if (exe_name.empty()) return false;
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return false;
    bool found = false;
    while (!found) {
        const dirent* e = ::readdir(d);
        if (e == nullptr) break;
        if (!all_digits(e->d_name)) continue;
        const std::string proc = std::string("/proc/") + e->d_name;
        found = runs_as_us(proc) && (exe_matches(proc, exe_name) || argv0_matches(proc, exe_name));
    }
    ::closedir(d);
    return found;
}

} // namespace bm::platform

// Loaded into the processes a test starts (LD_PRELOAD names its full path):
// a webview page process (WebKitWebProcess) stands still before its first
// step, as one does on a machine too busy to run it, until the file named
// by BM_TEST_PAGE_START_HOLD exists (a minute at most). Its first step is
// telling WebKit its id, so WebKit has not heard from it meanwhile. Every
// other process goes on at once.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

bool is_page_process() {
    char exe[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return false;
    exe[n] = '\0';
    const char* name = std::strrchr(exe, '/');
    return std::strcmp(name ? name + 1 : exe, "WebKitWebProcess") == 0;
}

__attribute__((constructor)) void hold_until_released() {
    const char* release = std::getenv("BM_TEST_PAGE_START_HOLD");
    if (release == nullptr || !is_page_process()) return;
    for (int i = 0; i < 6000 && ::access(release, F_OK) != 0; ++i) {
        timespec step{0, 10'000'000};
        while (::nanosleep(&step, &step) != 0 && errno == EINTR) {}
    }
}

} // namespace

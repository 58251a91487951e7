#include "support/fs_faults.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace bm {

namespace {

std::mutex g_mutex;
test::FsFaultHook g_hook;
bool g_owned = false;

} // namespace

// Replaces the launcher's definition, which lets every operation run.
int platform::fs_fault(platform::FsOp op, const std::filesystem::path& p) {
    std::lock_guard lock(g_mutex);
    return g_hook ? g_hook(op, p) : 0;
}

namespace test {

FsFaults::FsFaults() {
    std::lock_guard lock(g_mutex);
    if (g_owned) {
        // A second set would be cleared by whichever ends first.
        std::fputs("FsFaults: one at a time\n", stderr);
        std::abort();
    }
    g_owned = true;
}

FsFaults::FsFaults(FsFaultHook hook) : FsFaults() { set(std::move(hook)); }

FsFaults::~FsFaults() {
    std::lock_guard lock(g_mutex);
    g_hook = nullptr;
    g_owned = false;
}

void FsFaults::set(FsFaultHook hook) {
    std::lock_guard lock(g_mutex);
    g_hook = std::move(hook);
}

void FsFaults::clear() { set(nullptr); }

} // namespace test
} // namespace bm

/*
 * Points Wine at a test prefix: the shared one named by BM_TEST_WINEPREFIX, or else one this
 * process makes once with wine_prefix.sh setup in a mkdtemp folder. A function-local static keeps
 * that prefix, so at process exit its destructor runs the script's cleanup and deletes the folder.
 */
#include "support/wine_prefix.hpp"

#include <cstdlib>
#include <mutex>

#include "platform/process.hpp"

namespace bm::test {

namespace {

const std::filesystem::path kScript = std::filesystem::path(BM_SOURCE_DIR) / "tests" / "support" / "wine_prefix.sh";

// True only when the script ran and exited with status 0.
bool run_script(const char* action, const std::filesystem::path& prefix) {
    auto code = platform::run_and_wait({.program = "/bin/sh", .args = {kScript.string(), action, prefix.string()}});
    return code && *code == 0;
}

// A prefix of this process's own, removed with its server at exit.
struct OwnPrefix {
    std::filesystem::path dir;
    bool ready = false;
    OwnPrefix() {
        char tmpl[] = "/tmp/bm-wine-XXXXXX";
        // If mkdtemp fails, dir stays empty and ready false, so the destructor does nothing.
        if (::mkdtemp(tmpl) == nullptr) return;
        dir = std::filesystem::path(tmpl) / "prefix";
        ready = run_script("setup", dir);
    }
    ~OwnPrefix() {
        if (dir.empty()) return;
        run_script("cleanup", dir);
        std::error_code ec;
        std::filesystem::remove_all(dir.parent_path(), ec);
    }
};

} // namespace

bool use_test_wine_prefix() {
    ::setenv("WINEDEBUG", "-all", 1);
    ::setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
    // A shared prefix is not made here: it counts only if already a folder.
    if (const char* shared = std::getenv("BM_TEST_WINEPREFIX")) {
        ::setenv("WINEPREFIX", shared, 1);
        return std::filesystem::is_directory(shared);
    }
    // Initialized once per process, so setup runs at the first call only.
    static OwnPrefix own;
    ::setenv("WINEPREFIX", own.dir.c_str(), 1);
    return own.ready;
}

std::filesystem::path windows_test_program(const char* name) {
    return std::filesystem::path(BM_TEST_BINARY_DIR) / "tests" / name;
}

} // namespace bm::test

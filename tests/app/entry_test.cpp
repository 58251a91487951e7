#include <gtest/gtest.h>

#include <sys/wait.h>

#include "support/temp_dir.hpp"

namespace bm {
namespace {

struct Run {
    int exit_code;
    std::string stderr_text;
};

// Runs a copy of the launcher binary placed in `dir`, so launcher.json is looked
// up beside it.
Run run_launcher_in(const test::TempDir& dir) {
    const auto exe = dir / "brightmere";
    std::filesystem::copy_file(std::filesystem::path(BM_TEST_BINARY_DIR) / "brightmere", exe,
                               std::filesystem::copy_options::overwrite_existing);
    const auto err = dir / "stderr.txt";
    const std::string cmd = "'" + exe.string() + "' 2>'" + err.string() + "' >/dev/null </dev/null";
    const int status = std::system(cmd.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, test::read_text(err)};
}

TEST(ProcessEntry, MissingOrInvalidConfigEndsWithExitCode2) {
    struct Row {
        const char* content; // nullptr: no file
        const char* message;
    };
    const Row rows[] = {
        {nullptr, "launcher.json: config: cannot read "},
        {"{", "launcher.json: config: "},
        {R"({"server":"ftp://x"})", "launcher.json: config: server must be an http(s) URL\n"},
    };
    for (const auto& row : rows) {
        test::TempDir dir;
        if (row.content) dir.write("launcher.json", row.content);
        const auto r = run_launcher_in(dir);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_TRUE(r.stderr_text.starts_with(row.message)) << r.stderr_text;
    }
}

} // namespace
} // namespace bm

// The opener on a desktop without file associations, as a system without a
// desktop environment is: web links go to the browser the system names as
// its x-www-browser; without one, and for a folder without a file manager,
// the failure says that no program could open it. A binary of its own: GLib
// reads where desktop files live once per process.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/shell_harness.hpp"

namespace bm {
namespace {

TEST(Opener, WithoutAssociationsLinksGoToTheSystemBrowserAndFailuresSaySo) {
    test::TempDir dir;
    test::use_private_dirs(dir);
    for (const char* name : {"XDG_DATA_DIRS", "XDG_CONFIG_DIRS"})
        ::setenv(name, (dir / "none").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    const auto out = dir / "opened.txt";
    ::setenv("BM_FAKE_OPENER_OUT", out.c_str(), 1);
    // Only this folder is searched for programs: the machine's own browser
    // stays out of it.
    const auto bin = dir / "bin";
    std::filesystem::create_directories(bin);
    ::setenv("PATH", bin.c_str(), 1);
    test::AssetTable assets;
    assets.add("/index.html", "<!doctype html><html><body>o</body></html>");
    shell::Builder builder;
    test::run_shell(builder, test::test_config(assets.span()), [&](shell::AppHandle& app) {
        auto link = app.open_url("https://kook.example/");
        ASSERT_FALSE(link.has_value());
        EXPECT_TRUE(link.error().text.starts_with("NO_OPENER: ")) << link.error().display();
        auto folder = app.open_path(dir.path());
        ASSERT_FALSE(folder.has_value());
        EXPECT_TRUE(folder.error().text.starts_with("NO_OPENER: ")) << folder.error().display();

        std::filesystem::create_symlink(std::filesystem::path(BM_TEST_BINARY_DIR) / "tests" / "fake_opener",
                                        bin / "x-www-browser");
        const std::string invite = "https://kook.example/invite?code=a b";
        ASSERT_TRUE(app.open_url(invite).has_value());
        EXPECT_TRUE(test::wait_until([&] { return test::read_text(out) == invite + "\n"; }));
    });
}

} // namespace
} // namespace bm

// The installed layout's menu entry, read and launched by GLib as a desktop
// reads and launches it, and the prefixes scripts/install refuses because
// that entry could not start the launcher from them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <gio/gdesktopappinfo.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_check.hpp" // run_capture, shell_quote

namespace bm {
namespace {

namespace fs = std::filesystem;

// Installs the tests' build into `prefix` and starts its menu entry the way a
// desktop does, with a session PATH that lacks the prefix's bin folder (it is
// added only when it was there at login). Without a display the launcher ends
// at once with its exit status for a window that cannot open.
void expect_entry_starts_launcher(const test::TempDir& tmp, const fs::path& prefix) {
    ASSERT_TRUE(test::run_capture("cmake --install " + test::shell_quote(BM_TEST_BINARY_DIR) + " --prefix " +
                                  test::shell_quote(prefix)))
        << "cmake --install failed";

    const fs::path entry = prefix / "share/applications/cn.brightmere.launcher.desktop";
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    ASSERT_NE(info, nullptr) << test::read_text(entry);
    // The command as a desktop parses it when it starts the entry.
    gchar* exec = g_desktop_app_info_get_string(info, "Exec");
    gchar** argv = nullptr;
    ASSERT_TRUE(exec && g_shell_parse_argv(exec, nullptr, &argv, nullptr)) << test::read_text(entry);
    EXPECT_EQ(std::string(argv[0]), (prefix / "bin" / "BrightMere").string()) << exec;
    g_strfreev(argv);
    g_free(exec);

    const fs::path runtime = tmp / "runtime";
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    GAppLaunchContext* context = g_app_launch_context_new();
    g_app_launch_context_setenv(context, "PATH", "/usr/bin:/bin");
    g_app_launch_context_setenv(context, "HOME", (tmp / "home").c_str());
    g_app_launch_context_setenv(context, "XDG_RUNTIME_DIR", runtime.c_str());
    g_app_launch_context_unsetenv(context, "DISPLAY");
    g_app_launch_context_unsetenv(context, "WAYLAND_DISPLAY");
    GPid pid = 0;
    GError* error = nullptr;
    const gboolean launched = g_desktop_app_info_launch_uris_as_manager(
        info, nullptr, context, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
        [](GDesktopAppInfo*, GPid started, gpointer out) { *static_cast<GPid*>(out) = started; }, &pid, &error);
    g_object_unref(context);
    g_object_unref(info);
    ASSERT_TRUE(launched) << (error ? error->message : "");
    ASSERT_GT(pid, 0);

    int status = 0;
    ASSERT_TRUE(test::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }));
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 101);
}

struct InstallRun {
    int status = -1;
    std::string said; // both streams
};

// scripts/install as a player runs it, building in `build`.
InstallRun run_install(const fs::path& build, const fs::path& prefix, const std::string& settings) {
    const auto out =
        test::run_capture("BM_INSTALL_BUILD_DIR=" + test::shell_quote(build) + " " +
                          test::shell_quote(fs::path(BM_SOURCE_DIR) / "scripts/install") + " " +
                          test::shell_quote(prefix) + " " + settings + " </dev/null 2>&1; echo \"exit $?\"");
    InstallRun run;
    if (!out) return run;
    const auto at = out->rfind("exit ");
    if (at == std::string::npos) return run;
    run.status = std::stoi(out->substr(at + 5));
    run.said = out->substr(0, at);
    return run;
}

// A first install into ~/.local, and the player's home has a blank and a
// quote in its name.
TEST(InstalledEntry, StartsTheInstalledLauncherWithoutItsFolderOnThePath) {
    test::TempDir tmp;
    expect_entry_starts_launcher(tmp, tmp / "a player's home" / ".local");
}

// Every character GLib takes in the entry's command is let through by
// scripts/install and works there, however the entry has to quote it.
TEST(InstalledEntry, StartsFromAPrefixHoldingEveryKindOfCharacterTheInstallTakes) {
    test::TempDir tmp;
    const fs::path top = tmp / "a player's \"home\" $HOME `id` ;=# \t\r\x1b\x7f 玩家";
    const fs::path prefix = top / ".local";
    // A build folder that cannot be made ends the install right after the
    // prefix was judged, before anything is built.
    const fs::path build = tmp.write("a file", "") / "build";
    const InstallRun run = run_install(build, prefix, "");
    EXPECT_NE(run.status, 0) << run.said;
    EXPECT_EQ(run.said.find("not installing into"), std::string::npos) << run.said;
    EXPECT_NE(run.said.find(build.string()), std::string::npos) << run.said;
    EXPECT_FALSE(fs::exists(top));

    expect_entry_starts_launcher(tmp, prefix);
}

// A prefix the menu entry could not start the launcher from is refused
// before anything is set up, built or installed, and the refusal says which
// character and why.
TEST(InstallScript, RefusesAPrefixTheMenuEntryCouldNotStartTheLauncherFrom) {
    struct Case {
        std::string held; // in a folder name of the prefix
        std::string named;
    };
    const Case cases[] = {
        {"%", "a %"},
        {"\n", "a line break"},
        {"\\", "a backslash"},
        {"\xff", "bytes that are not UTF-8"},
        {"\xe7\x8e", "bytes that are not UTF-8"},         // 玩 cut short
        {"\xf4\x90\x80\x80", "bytes that are not UTF-8"}, // past U+10FFFF, which iconv would take
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(test::shell_quote(c.held));
        test::TempDir tmp;
        const fs::path top = tmp / ("player" + c.held + "home");
        const fs::path build = tmp / "build-install";
        // A setting the build refuses when it configures: an install that got
        // past the prefix ends there within seconds instead of building.
        const InstallRun run = run_install(build, top / ".local", "-DBM_SERVER_URL=none");
        EXPECT_EQ(run.status, 2) << run.said;
        EXPECT_NE(run.said.find("the menu entry could not start the launcher from there"), std::string::npos)
            << run.said;
        EXPECT_NE(run.said.find("Its path holds " + c.named + ":"), std::string::npos) << run.said;
        ASSERT_FALSE(fs::exists(build));
        EXPECT_FALSE(fs::exists(top));
    }
}

} // namespace
} // namespace bm

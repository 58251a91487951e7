// The installed layout's menu entry, read and launched by GLib as a desktop
// reads and launches it.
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

// A first install into ~/.local: the desktop session's PATH lacks its bin
// folder (it is added only when it was there at login), and the player's
// home may have a blank in its name. The menu entry must start the
// installed launcher all the same; without a display the launcher ends at
// once with its exit status for a window that cannot open.
TEST(InstalledEntry, StartsTheInstalledLauncherWithoutItsFolderOnThePath) {
    test::TempDir tmp;
    const fs::path prefix = tmp / "a player's home" / ".local";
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

} // namespace
} // namespace bm

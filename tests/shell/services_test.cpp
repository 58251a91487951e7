// The desktop services the commands use: clipboard, folder picker, opener.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <gtk/gtk.h>

#include "support/shell_harness.hpp"

namespace bm {
namespace {

class Services : public ::testing::Test {
  protected:
    void SetUp() override {
        test::use_private_dirs(dir);
        assets.add("/index.html", "<!doctype html><html><body>s</body></html>");
    }
    int run(std::function<void(shell::AppHandle&)> body) {
        return test::run_shell(builder, test::test_config(assets.span()), std::move(body));
    }
    test::TempDir dir;
    test::AssetTable assets;
    shell::Builder builder;
};

TEST_F(Services, ClipboardTextIsReadWithoutBlockingTheLoop) {
    run([&](shell::AppHandle& app) {
        const std::string text = "  登录码 abcd2345\n";
        app.set_clipboard_text(text);
        std::promise<std::pair<std::optional<std::string>, bool>> got;
        app.clipboard_text([&](std::optional<std::string> t) { got.set_value({std::move(t), app.on_main_thread()}); });
        auto fut = got.get_future();
        ASSERT_EQ(fut.wait_for(test::kLoadedDeadline), std::future_status::ready);
        const auto [value, on_main] = fut.get();
        EXPECT_EQ(value, text);
        EXPECT_TRUE(on_main);
    });
}

// Answers the folder picker the way a player would, once it is on screen;
// false when no picker showed up in time.
bool answer_picker(shell::AppHandle& app, const std::filesystem::path& folder, int response) {
    return test::wait_until([&] {
        return test::ask_main<bool>(app,
                                    [folder, response] {
                                        bool answered = false;
                                        GList* tops = gtk_window_list_toplevels();
                                        for (GList* l = tops; l; l = l->next) {
                                            if (!GTK_IS_FILE_CHOOSER_DIALOG(l->data) ||
                                                !gtk_widget_get_visible(GTK_WIDGET(l->data)))
                                                continue;
                                            auto* chooser = GTK_FILE_CHOOSER(l->data);
                                            // The chooser lists folders asynchronously: select until it shows.
                                            gtk_file_chooser_select_filename(chooser, folder.c_str());
                                            char* now = gtk_file_chooser_get_filename(chooser);
                                            const bool shown = now && folder == now;
                                            g_free(now);
                                            if (shown || response != GTK_RESPONSE_ACCEPT) {
                                                gtk_dialog_response(GTK_DIALOG(l->data), response);
                                                answered = true;
                                            }
                                            break;
                                        }
                                        g_list_free(tops);
                                        return answered;
                                    })
            .value_or(false);
    });
}

TEST_F(Services, FolderPickerGivesTheChosenFolderOrNone) {
    const auto folder = dir / "Games";
    std::filesystem::create_directories(folder);
    run([&](shell::AppHandle& app) {
        struct Row {
            int response;
            std::optional<std::filesystem::path> expected;
        } rows[] = {{GTK_RESPONSE_ACCEPT, folder}, {GTK_RESPONSE_CANCEL, std::nullopt}};
        for (const auto& r : rows) {
            // The picker waits for the player on a thread of its own; a picker
            // that never answers must not hold the test past its checks.
            using Picked = Result<std::optional<std::filesystem::path>>;
            auto picked = std::make_shared<std::promise<Picked>>();
            auto answer = picked->get_future();
            std::thread([app, picked]() mutable { picked->set_value(app.pick_folder("选择游戏目录")); }).detach();
            const bool answered = answer_picker(app, folder, r.response);
            if (!answered) (void)answer_picker(app, folder, GTK_RESPONSE_CANCEL);
            ASSERT_TRUE(answered) << "no folder picker on screen";
            ASSERT_EQ(answer.wait_for(test::kLoadedDeadline), std::future_status::ready);
            const auto got = answer.get();
            ASSERT_TRUE(got.has_value()) << got.error().display();
            EXPECT_EQ(*got, r.expected);
        }
        // Waiting for the player on the loop's own thread would freeze it.
        EXPECT_EQ(test::ask_main<bool>(app, [app]() mutable { return !app.pick_folder("x").has_value(); }), true);
    });
}

TEST_F(Services, OpenerHandsLinksAndFoldersToTheDesktopHandler) {
    // A desktop whose browser and file manager are the fake opener.
    const auto out = dir / "opened.txt";
    ::setenv("BM_FAKE_OPENER_OUT", out.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    // GLib reads the user folders once per process: they are this test's own
    // only when it is the first to ask (as under ctest). Run with other cases,
    // the handler goes where GLib looks and is taken away again afterwards.
    const std::filesystem::path desktop_file =
        std::filesystem::path(g_get_user_data_dir()) / "applications" / "bm-fake.desktop";
    const std::filesystem::path mimeapps = std::filesystem::path(g_get_user_config_dir()) / "mimeapps.list";
    struct Installed {
        std::vector<std::filesystem::path> files;
        ~Installed() {
            std::error_code ec;
            for (const auto& f : files)
                std::filesystem::remove(f, ec);
        }
    } installed{{desktop_file, mimeapps}};
    test::write_text(desktop_file,
                     "[Desktop Entry]\nType=Application\nName=Fake\nExec=" + std::string(BM_TEST_BINARY_DIR) +
                         "/tests/fake_opener %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;inode/"
                         "directory;\n");
    test::write_text(mimeapps, "[Default Applications]\nx-scheme-handler/http=bm-fake.desktop\n"
                               "x-scheme-handler/https=bm-fake.desktop\ninode/directory=bm-fake.desktop\n");
    const auto folder = dir / "Calderine-CN";
    std::filesystem::create_directories(folder);

    run([&](shell::AppHandle& app) {
        struct Refused {
            const char* url;
        } refused[] = {{"file:///etc/passwd"},
                       {"javascript:alert(1)"},
                       {"https://kook.example/x\nrm"},
                       {"ftp://h/"},
                       // No host to go to.
                       {"http://"},
                       {"https:///path"},
                       {"https:kook.example"},
                       {"http://user@:80/"},
                       // Text that reads as something it is not.
                       {"https://kook.example/\u202Eexe.gpj"},
                       {"https://kook.example/\u2066x\u2069"},
                       {"https://kook.example/\u200Fa"},
                       {"https://kook.example/\xff"}};
        for (const auto& r : refused) {
            auto st = app.open_url(r.url);
            ASSERT_FALSE(st.has_value()) << r.url;
            EXPECT_EQ(st.error().display(), "io: only http(s) links can be opened");
        }
        EXPECT_FALSE(app.open_path(dir / "missing").has_value());

        const std::string link = "https://kook.example/invite?code=a b&x=1";
        ASSERT_TRUE(app.open_url(link).has_value());
        ASSERT_TRUE(test::wait_until([&] { return test::read_text(out).find('\n') != std::string::npos; }));
        ASSERT_TRUE(app.open_path(folder).has_value());
        ASSERT_TRUE(test::wait_until([&] {
            const auto t = test::read_text(out);
            return std::count(t.begin(), t.end(), '\n') == 2;
        }));
    });
    const std::string opened = test::read_text(out);
    EXPECT_EQ(opened.substr(0, opened.find('\n')), "https://kook.example/invite?code=a b&x=1");
    // GIO hands a local folder over as its path.
    EXPECT_EQ(opened.substr(opened.find('\n') + 1), folder.string() + "\n");
}

} // namespace
} // namespace bm

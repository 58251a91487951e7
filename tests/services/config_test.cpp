/*
 * Tests loading the launcher's JSON config file. A table pairs each file content with success or
 * with a fragment of the expected Config-kind error. The rows cover unknown members, out-of-range
 * numbers, the array form, missing and null fields, URL checks, byte-order marks, UTF-16,
 * duplicates and an empty file. Further tests check that errors name the file, how a missing file
 * or a folder is reported, and the defaults and URL helpers derived from a loaded config.
 */
#include <gtest/gtest.h>

#include "services/config.hpp"
#include "support/temp_dir.hpp"

namespace bm {
namespace {

TEST(LauncherConfigFile, LoadAndCheckTable) {
    struct Row {
        std::string content;
        const char* error; // nullptr: loads
    };
    // An out-of-range number is rejected only in a member the record lists, and the error gives
    // its path. The record may also be given as an array in member order. The scheme must be
    // lower-case http or https, and a UTF-8 byte-order mark is refused by name.
    const Row rows[] = {
        {R"({"server":"https://api.example.test"})", nullptr},
        {R"({"server":"http://","extra":{"x":1}})", nullptr},
        // A member the record does not list is skipped whatever it holds.
        {R"({"server":"https://a.test","x":1E400,"y":[-1e99999]})", nullptr},
        {R"({"server":"https://a.test","game_dir":1E400})",
         "number `1E400` out of range at /game_dir in struct LauncherConfig"},
        {R"([ "https://a.test", "/games", null, ["http://s"] ])", nullptr},
        {R"({"game_dir":"/x"})", "missing field `server`"},
        {R"({"server":null})", "invalid type: null"},
        {R"({"server":"https://a.test","game_dir":null})", "invalid type: null, expected a value for `game_dir`"},
        {R"({"server":"ftp://a.test"})", "config: server must be an http(s) URL"},
        {R"({"server":"HTTPS://a.test"})", "config: server must be an http(s) URL"},
        {R"({"server":"https://a","update_url":"a.test"})", "config: bad update_url: a.test"},
        {R"({"server":"https://a","endpoint_lists":["x"]})", "config: bad download source: x"},
        {R"({"server":"https://a","servers":["bad-server"],"sources":["bad-source"]})",
         "config: bad download source: bad-source"},
        {R"({"server":"https://a","update_urls":["u"],"servers":["s"]})", "config: bad download source: s"},
        {"\xEF\xBB\xBF{\"server\":\"https://a\"}", "byte-order mark"},
        {std::string("\xFF\xFE{\0\"\0s\0", 9), "cannot read"}, // UTF-16 with its byte-order mark
        {R"({"server":"https://a","server":"https://b"})", "duplicate field `server`"},
        {"", "parse error"},
    };
    test::TempDir dir;
    for (const auto& row : rows) {
        // The same file name is overwritten for each row.
        const auto path = dir.write("launcher.json", row.content);
        auto c = load_launcher_config(path);
        if (row.error == nullptr) {
            EXPECT_TRUE(c) << row.content << " -> " << c.error().display();
            continue;
        }
        ASSERT_FALSE(c) << row.content;
        EXPECT_EQ(c.error().kind, CoreError::Kind::Config);
        // Only a fragment of the message is matched, so the wording around it may change.
        EXPECT_NE(c.error().display().find(row.error), std::string::npos) << c.error().display();
    }
}

TEST(LauncherConfigFile, ParseErrorsNameTheFile) {
    test::TempDir dir;
    const auto path = dir.write("launcher.json", R"({"server":null})");
    auto c = load_launcher_config(path);
    ASSERT_FALSE(c);
    // The message begins with config:, then the full path and a colon.
    EXPECT_TRUE(c.error().display().starts_with("config: " + path.string() + ": ")) << c.error().display();
}

TEST(LauncherConfigFile, MissingFileOrFolder) {
    test::TempDir dir;
    auto missing = load_launcher_config(dir / "launcher.json");
    ASSERT_FALSE(missing);
    // A missing file is reported with the system's error text after the path.
    EXPECT_EQ(missing.error().display(),
              "config: cannot read " + (dir / "launcher.json").string() + ": No such file or directory");
    std::filesystem::create_directories(dir / "folder.json");
    // A folder at the path fails too; its message is not checked.
    EXPECT_FALSE(load_launcher_config(dir / "folder.json"));
}

TEST(LauncherConfigFile, DefaultsAndAccessors) {
    test::TempDir dir;
    auto c = load_launcher_config(dir.write("launcher.json", R"({"server":"https://api.test/v1///"})"));
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->game_dir.empty());
    EXPECT_FALSE(c->managed_dir);
    EXPECT_FALSE(c->update_url);
    EXPECT_TRUE(c->sources.empty() && c->servers.empty() && c->update_urls.empty());
    EXPECT_EQ(server_base(*c), "https://api.test/v1");
    // Without endpoint_lists, exactly one URL is derived from the server, ending in
    // /launcher/endpoints.json.
    const auto urls = endpoint_list_urls(*c);
    ASSERT_EQ(urls.size(), 1u);
    EXPECT_TRUE(urls[0].starts_with("https://") && urls[0].ends_with("/launcher/endpoints.json"));

    LauncherConfig slashes;
    slashes.server = "///";
    // A server made only of slashes reduces to an empty base.
    EXPECT_EQ(server_base(slashes), "");
    slashes.endpoint_lists = {"https://l.test/a.json"};
    // When endpoint_lists is given, it is returned as it stands in place of the derived URL.
    EXPECT_EQ(endpoint_list_urls(slashes), slashes.endpoint_lists);
}

} // namespace
} // namespace bm

/*
 * Checks the build's window, updater and content-security settings: the policy text must match the
 * policy file with the image host filled in, and build_app_context must reject each malformed
 * updater key, image host or asset set with its exact error text, while a valid key is read back
 * unchanged.
 */
#include <gtest/gtest.h>

#include <glib.h>

#include "app_context.hpp"
#include "build_keys.hpp"
#include "support/shell_harness.hpp"

namespace bm {
namespace {

// Base64 through GLib; the encoded buffer is allocated by GLib, so it is copied into a std::string
// before g_free releases it.
std::string b64(std::string_view s) {
    gchar* e = g_base64_encode(reinterpret_cast<const guchar*>(s.data()), s.size());
    std::string out = e;
    g_free(e);
    return out;
}

// A minisign public-key file as the updater settings carry it.
std::string pubkey_file_b64() {
    // A two-letter prefix, then an 8-byte id and 32 key bytes; the whole file, comment line
    // included, is Base64-encoded again, and the test below checks that this comes to 152
    // characters.
    std::string key = "Ed";
    key += std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    key += std::string(32, '\x5a');
    return b64("untrusted comment: minisign public key 0807060504030201\n" + b64(key) + "\n");
}

// The launcher sends the one text the page tests serve the page under too:
// the file's line, the image host in its mark's place, nothing around it (a
// line break would end the header).
TEST(AppContext, PolicyIsThePolicyFileWithTheImageHost) {
    std::string text = test::read_text(std::filesystem::path(BM_SOURCE_DIR) / "ui" / "content-security-policy.txt");
    // Trims the file's trailing whitespace so the comparison is against the single line alone.
    text.erase(text.find_last_not_of(" \t\r\n") + 1);
    const std::string_view mark = "@IMAGE_HOST@";
    const auto at = text.find(mark);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(app::content_security_policy("https://img.example.cn"),
              text.replace(at, mark.size(), "https://img.example.cn"));
    auto ctx = app::app_context();
    ASSERT_TRUE(ctx.has_value()) << ctx.error().display();
    // The built context must carry the policy for the image host compiled into this build.
    EXPECT_EQ(ctx->csp, app::content_security_policy(BM_KOOK_IMAGE_HOST));
}

TEST(AppContext, TheWindowAndTheUpdaterSettingsOfThisBuild) {
    auto ctx = app::app_context();
    ASSERT_TRUE(ctx.has_value());
    EXPECT_EQ(ctx->window.label, "main");
    EXPECT_EQ(ctx->window.title, "Brightmere");
    EXPECT_EQ(ctx->window.width, 1000);
    EXPECT_EQ(ctx->window.height, 640);
    EXPECT_FALSE(ctx->window.resizable);
    EXPECT_FALSE(ctx->window.decorations);
    const auto& u = ctx->plugins["updater"];
    EXPECT_EQ(u["dangerousInsecureTransportProtocol"], true);
    EXPECT_EQ(u["requireSignedVersion"], true);
    EXPECT_EQ(u["windows"]["installMode"], "passive");
    const std::string built(app::built_updater_pubkey());
    // An empty compiled key reads back as no key at all, never as an empty string.
    EXPECT_EQ(app::updater_pubkey(), built.empty() ? std::nullopt : std::optional<std::string>(built));
}

TEST(AppContext, BuildSettingsAreCheckedWhenTheContextIsBuilt) {
    test::AssetTable with_index, without_index;
    with_index.add("/index.html", "<!doctype html>");
    without_index.add("/app.js", "1");
    const std::string key = pubkey_file_b64();
    // The length rows rely on this: cutting four characters gives the 148 in the error, and 113
    // bytes encode to exactly 152 characters, so that row fails on the missing comment line rather
    // than on its length.
    ASSERT_EQ(key.size(), 152u);
    struct Row {
        std::string pubkey;
        std::string host;
        bool has_index;
        const char* error; // nullptr: builds
        std::optional<std::string> pubkey_read;
    } rows[] = {
        {"", "https://img.kookapp.cn", true, nullptr, std::nullopt},
        {key, "https://img.kookapp.cn", true, nullptr, key},
        {key.substr(0, 151) + "!", "https://img.kookapp.cn", true, "config: updater public key: not Base64", {}},
        {key.substr(4),
         "https://img.kookapp.cn",
         true,
         "config: updater public key: expected 152 characters, got 148",
         {}},
        {b64(std::string(113, 'x')), "https://img.kookapp.cn", true, "config: updater public key: no comment line", {}},
        {"", "http://img.kookapp.cn", true, "config: image host must be an https origin: http://img.kookapp.cn", {}},
        {"",
         "https://img.kookapp.cn; script-src *",
         true,
         "config: image host must be an https origin: https://img.kookapp.cn; script-src *",
         {}},
        {"", "https://img.kookapp.cn", false, "config: the page's files have no /index.html", {}},
    };
    for (const auto& r : rows) {
        // Each row gets the assets with an index unless has_index is false; a row with an error
        // must fail with exactly that text, and any other row must build and read its key back.
        auto ctx = app::build_app_context(r.pubkey, r.host, r.has_index ? with_index.span() : without_index.span());
        if (r.error) {
            ASSERT_FALSE(ctx.has_value()) << r.error;
            EXPECT_EQ(ctx.error().display(), r.error);
        } else {
            ASSERT_TRUE(ctx.has_value()) << ctx.error().display();
            EXPECT_EQ(app::updater_pubkey(*ctx), r.pubkey_read);
        }
    }
}

} // namespace
} // namespace bm

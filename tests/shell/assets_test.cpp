// The page's files as the build step embeds them.
#include <gtest/gtest.h>

#include <brotli/decode.h>
#include <set>

#include "shell/config.hpp"
#include "support/temp_dir.hpp"

namespace bm {
namespace {

TEST(EmbeddedAssets, EveryFileUnderUiIsStoredCompressedUnderItsPath) {
    const std::filesystem::path ui = std::filesystem::path(BM_SOURCE_DIR) / "ui";
    std::set<std::string> on_disk;
    for (const auto& e : std::filesystem::recursive_directory_iterator(ui)) {
        const auto rel = std::filesystem::relative(e.path(), ui).generic_string();
        if (e.is_regular_file() && !rel.starts_with("tests/")) on_disk.insert("/" + rel);
    }
    std::set<std::string> embedded;
    for (const auto& a : shell::embedded_assets()) {
        embedded.insert(std::string(a.key));
        std::string raw(a.raw_size, '\0');
        std::size_t n = raw.size();
        ASSERT_EQ(BrotliDecoderDecompress(a.size, a.data, &n, reinterpret_cast<std::uint8_t*>(raw.data())),
                  BROTLI_DECODER_RESULT_SUCCESS)
            << a.key;
        EXPECT_EQ(n, a.raw_size);
        EXPECT_EQ(raw, test::read_text(ui / std::string(a.key).substr(1))) << a.key;
    }
    EXPECT_EQ(embedded, on_disk);
    for (const char* k : {"/index.html", "/app.js", "/style.css", "/brand.css"})
        EXPECT_TRUE(embedded.contains(k)) << k;
}

TEST(EmbeddedAssets, ContentTypeFollowsTheExtension) {
    struct Row {
        const char* key;
        const char* type;
    } rows[] = {
        {"/index.html", "text/html"},
        {"/app.js", "text/javascript"},
        {"/style.css", "text/css"},
        {"/assets/bg.webp", "image/webp"},
        {"/assets/Logo.PNG", "image/png"},
        {"/assets/brand.otf", "font/otf"},
        {"/assets.d/noext", "application/octet-stream"},
        {"/x.unknown", "application/octet-stream"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(shell::content_type_for(r.key), r.type) << r.key;
}

} // namespace
} // namespace bm

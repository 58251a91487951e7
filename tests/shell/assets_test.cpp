// The page's files and the window icons as the build step embeds them.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "shell/config.hpp"
#include "support/temp_dir.hpp"

namespace bm {
namespace {

// The page's source folder in the source tree, to compare the embedded copies against.
const std::filesystem::path kUi = std::filesystem::path(BM_SOURCE_DIR) / "ui";

// Maps each asset's key to its bytes; an asset whose bytes cannot be had fails the check and maps
// to an empty string.
std::map<std::string, std::string> embedded(std::span<const shell::Asset> assets) {
    std::map<std::string, std::string> out;
    for (const auto& a : assets) {
        auto bytes = shell::asset_bytes(a);
        EXPECT_TRUE(bytes.has_value()) << a.key;
        out[std::string(a.key)] = bytes.value_or("");
    }
    return out;
}

// Width and height from a PNG's header.
std::pair<int, int> png_size(const std::string& png) {
    // Under 24 bytes there is no room for the size, and bytes 1 to 3 of a PNG signature spell
    // "PNG"; anything else reads as 0 by 0.
    if (png.size() < 24 || png.compare(1, 3, "PNG") != 0) return {0, 0};
    auto be32 = [&](std::size_t at) {
        // Each byte goes through uint8_t first, so a char with its high bit set is not
        // sign-extended.
        return (std::uint8_t(png[at]) << 24) | (std::uint8_t(png[at + 1]) << 16) | (std::uint8_t(png[at + 2]) << 8) |
               std::uint8_t(png[at + 3]);
    };
    // Width and height follow the 8-byte signature and the first chunk's 8-byte length and type.
    return {be32(16), be32(20)};
}

TEST(EmbeddedAssets, ThePageIsExactlyItsTableOfFiles) {
    const auto files = embedded(shell::embedded_assets());
    std::set<std::string> keys;
    for (const auto& [k, v] : files)
        keys.insert(k);
    const std::set<std::string> expected = {
        "/index.html",
        "/app.js",
        "/style.css",
        "/brand.css",
        "/assets/bg-20261106.webp",
        "/assets/notice-20261106.webp",
        "/assets/wordmark-main-64.png",
        "/assets/wordmark-main-128.png",
        "/assets/kook.png",
        "/assets/brand.otf",
    };
    // Exactly these keys: none missing and none extra.
    EXPECT_EQ(keys, expected);
    for (const auto& k : expected) {
        // app.js has no single file under ui; it is joined from ui/src, as the next test checks.
        if (k != "/app.js") {
            EXPECT_EQ(files.at(k), test::read_text(kUi / k.substr(1))) << k;
        }
    }
    EXPECT_EQ(png_size(files.at("/assets/wordmark-main-64.png")), std::make_pair(244, 64));
    EXPECT_EQ(png_size(files.at("/assets/wordmark-main-128.png")), std::make_pair(488, 128));
    EXPECT_EQ(png_size(files.at("/assets/kook.png")), std::make_pair(256, 256));
    // "OTTO" opens an OpenType font with CFF outlines.
    EXPECT_EQ(files.at("/assets/brand.otf").substr(0, 4), "OTTO");
}

TEST(EmbeddedAssets, TheScriptIsItsSourcesJoinedInNameOrder) {
    const auto files = embedded(shell::embedded_assets());
    const std::string& script = files.at("/app.js");
    std::set<std::filesystem::path> sources; // sorted by name
    for (const auto& e : std::filesystem::directory_iterator(kUi / "src"))
        if (e.path().extension() == ".js") sources.insert(e.path());
    ASSERT_FALSE(sources.empty());
    std::size_t at = 0;
    for (const auto& src : sources) {
        const auto found = script.find(test::read_text(src), at);
        ASSERT_NE(found, std::string::npos) << src << " missing or out of order";
        // Starting the next search one past this match only requires each source to begin after
        // the previous one begins.
        at = found + 1;
    }
}

TEST(EmbeddedAssets, WindowIconsAreThePngGroupFrom16To256) {
    std::vector<std::pair<int, int>> sizes;
    for (const auto& [key, png] : embedded(shell::window_icons()))
        sizes.push_back(png_size(png));
    // Sorted, so the order the icons are listed in does not matter.
    std::sort(sizes.begin(), sizes.end());
    const std::vector<std::pair<int, int>> expected = {{16, 16}, {24, 24},   {32, 32},  {48, 48},
                                                       {64, 64}, {128, 128}, {256, 256}};
    EXPECT_EQ(sizes, expected);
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
    // The extension is matched without regard to case, and a dot in a folder name is not an
    // extension; an unknown or missing one gives application/octet-stream.
    for (const auto& r : rows)
        EXPECT_EQ(shell::content_type_for(r.key), r.type) << r.key;
}

} // namespace
} // namespace bm

#include <gtest/gtest.h>

#include "files/extras.hpp"
#include "support/temp_dir.hpp"

namespace bm {
namespace {

namespace fs = std::filesystem;

TEST(ExtraFiles, FindAndMove) {
    test::TempDir d;
    const std::string P = "MarrowgateGame/Content/Paks/";
    const std::string W = "MarrowgateGame/Binaries/Win64/";
    for (const auto& f : {P + "base.pak", P + "sub/Foo.PAK", P + "kept.pak", P + "x.utoc", P + "readme.txt",
                          W + "Game.exe", W + "MSVCP140.dll", W + "api-ms-win-core-file-l1-1-0.dll", W + "x.asi",
                          W + "dinput8.dll", W + "mod.dll", W + "sub/deep.dll", W + "Listed.DLL"})
        d.write(f, "data");
    fs::create_symlink(d / (P + "base.pak"), d / (P + "link.pak"));

    Manifest m;
    m.version = 2;
    m.files = {{P + "BASE.pak", 4, ""}, {W + "listed.dll", 4, ""}};
    m.keep_paks = {P + "kept.pak"};
    m.keep_dlls = {W + "mod.dll", "dinput8.dll"}; // a bare name keeps nothing

    const auto paks = find_extra_paks(d.path(), m);
    EXPECT_EQ(paks, (std::vector<std::string>{P + "sub/Foo.PAK", P + "x.utoc"}));
    const auto dlls = find_extra_dlls(d.path(), m);
    EXPECT_EQ(dlls, (std::vector<std::string>{W + "dinput8.dll", W + "x.asi"}));

    // A file moved aside before under the same path is replaced.
    d.write(".quillane/removed-paks/" + P + "sub/Foo.PAK", "old");
    ASSERT_TRUE(move_pak_aside(d.path(), paks[0]));
    EXPECT_FALSE(fs::exists(d / paks[0]));
    EXPECT_EQ(test::read_text(d / (".quillane/removed-paks/" + P + "sub/Foo.PAK")), "data");
    ASSERT_TRUE(move_dll_aside(d.path(), dlls[1]));
    EXPECT_TRUE(fs::exists(d / (".quillane/removed-dlls/" + W + "x.asi")));
    EXPECT_FALSE(move_dll_aside(d.path(), W + "not-there.dll"));

    for (std::optional<std::uint32_t> v : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{1}}) {
        m.version = v;
        EXPECT_TRUE(find_extra_paks(d.path(), m).empty());
        EXPECT_TRUE(find_extra_dlls(d.path(), m).empty());
    }
}

} // namespace
} // namespace bm

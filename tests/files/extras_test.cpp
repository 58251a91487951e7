/*
 * Tests finding the files in the pak and Win64 folders that the manifest neither lists nor keeps,
 * moving them aside under .quillane, replacing directory links planted at the launcher's own
 * folders, and renaming case twins of listed files. Each case builds a tree in a temporary folder,
 * describes it with a manifest, then checks the returned lists and the resulting tree.
 */
#include <gtest/gtest.h>

#include "files/extras.hpp"
#include "files/verify.hpp"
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
    // The symlink points at a listed pak; the expected pak list below does not include it.
    fs::create_symlink(d / (P + "base.pak"), d / (P + "link.pak"));

    Manifest m;
    m.version = 2;
    m.files = {{P + "BASE.pak", 4, ""}, {W + "listed.dll", 4, ""}};
    m.keep_paks = {P + "kept.pak"};
    m.keep_dlls = {W + "mod.dll", "dinput8.dll"}; // a bare name keeps nothing

    // Only sub/Foo.PAK and x.utoc are reported. kept.pak is in keep_paks, readme.txt is not
    // reported, and base.pak is not reported although the manifest spells it BASE.pak.
    const auto paks = find_extra_paks(d.path(), m);
    EXPECT_EQ(paks, (std::vector<std::string>{P + "sub/Foo.PAK", P + "x.utoc"}));
    // dinput8.dll is reported because the bare name in keep_dlls does not match its path, while
    // mod.dll, matched by full path, is kept. Game.exe, MSVCP140.dll, the api-ms-win DLL,
    // sub/deep.dll and Listed.DLL are not reported.
    const auto dlls = find_extra_dlls(d.path(), m);
    EXPECT_EQ(dlls, (std::vector<std::string>{W + "dinput8.dll", W + "x.asi"}));

    // A file moved aside before under the same path is replaced.
    d.write(".quillane/removed-paks/" + P + "sub/Foo.PAK", "old");
    // paks[0] is sub/Foo.PAK; the "old" copy written at the destination just above is replaced by
    // its "data".
    ASSERT_TRUE(move_pak_aside(d.path(), paks[0]));
    EXPECT_FALSE(fs::exists(d / paks[0]));
    EXPECT_EQ(test::read_text(d / (".quillane/removed-paks/" + P + "sub/Foo.PAK")), "data");
    // dlls[1] is x.asi.
    ASSERT_TRUE(move_dll_aside(d.path(), dlls[1]));
    EXPECT_TRUE(fs::exists(d / (".quillane/removed-dlls/" + W + "x.asi")));
    EXPECT_FALSE(move_dll_aside(d.path(), W + "not-there.dll"));

    // x.utoc and dinput8.dll are still on disk here, yet with the version unset or 1 neither
    // search reports anything.
    for (std::optional<std::uint32_t> v : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{1}}) {
        m.version = v;
        EXPECT_TRUE(find_extra_paks(d.path(), m).empty());
        EXPECT_TRUE(find_extra_dlls(d.path(), m).empty());
    }
}

// On a filesystem that tells names apart by case, a file listed as
// "a.pak" and one named "A.PAK" beside it are two files, and the game under
// Wine sees both: only the exact spelling is the listed file.
TEST(ExtraFiles, LinksPlantedAtTheLaunchersOwnFoldersAreReplaced) {
    // For each row, a directory symlink at .quillane or one of its subfolders points outside the
    // game folder. Moving a pak aside must replace the link with a real directory, leave the pak
    // inside the game folder and write nothing outside.
    const std::string P = "MarrowgateGame/Content/Paks/";
    struct Row {
        const char* link; // relative to the game folder, pointing outside
    } rows[] = {{".quillane"}, {".quillane/removed-paks"}, {".quillane/removed-paks/MarrowgateGame"}};
    for (const auto& row : rows) {
        test::TempDir d;
        d.write("game/" + P + "mod.pak", "mod");
        fs::create_directories(d / "outside");
        // Creates the link's parent, so the deeper rows have a real folder to plant it in.
        fs::create_directories((d / "game" / row.link).parent_path());
        fs::create_directory_symlink(d / "outside", d / "game" / row.link);
        ASSERT_TRUE(move_pak_aside(d / "game", P + "mod.pak")) << row.link;
        // symlink_status does not follow links, so a directory type here means the link itself is
        // gone.
        EXPECT_EQ(fs::symlink_status(d / "game" / row.link).type(), fs::file_type::directory) << row.link;
        EXPECT_EQ(test::read_text(d / "game/.quillane/removed-paks" / P / "mod.pak"), "mod") << row.link;
        EXPECT_TRUE(fs::is_empty(d / "outside")) << row.link;
    }
    // The verify cache's folder too.
    test::TempDir d;
    fs::create_directories(d / "outside");
    fs::create_directories(d / "game");
    fs::create_directory_symlink(d / "outside", d / "game/.quillane");
    // Saving the verify cache through a .quillane link must likewise produce a regular file in a
    // real folder and leave the outside folder empty.
    ASSERT_TRUE(save_verify_cache(VerifyCache{}, d / "game"));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(d / "game/.quillane/verify-cache.json")));
    EXPECT_TRUE(fs::is_empty(d / "outside"));
}

// Each file holds its own path as content, so after any rename the listed pak's content shows
// which file became it. The manifest lists pakchunk0-WindowsClient.pak and listed.dll and keeps
// mod.dll.
TEST(ExtraFiles, CaseTwins) {
    const std::string P = "MarrowgateGame/Content/Paks/";
    const std::string W = "MarrowgateGame/Binaries/Win64/";
    struct Case {
        const char* name;
        std::vector<std::string> on_disk;                         // each file holds its own name
        std::vector<std::pair<std::string, std::string>> renamed; // twin -> listed
        std::vector<std::string> extras;                          // paks, then DLLs
        std::string listed_holds;                                 // what the listed pak holds afterwards
    };
    // In "two twins", no file has the listed spelling: the all-capitals twin is renamed to it, the
    // lowercase one stays as an extra, and the listed pak then holds the capitals twin's name.
    const Case cases[] = {
        {"listed file and a twin",
         {P + "pakchunk0-WindowsClient.pak", P + "PAKCHUNK0-WINDOWSCLIENT.PAK"},
         {},
         {P + "PAKCHUNK0-WINDOWSCLIENT.PAK"},
         P + "pakchunk0-WindowsClient.pak"},
        {"only a twin",
         {P + "PAKCHUNK0-WINDOWSCLIENT.PAK"},
         {{P + "PAKCHUNK0-WINDOWSCLIENT.PAK", P + "pakchunk0-WindowsClient.pak"}},
         {},
         P + "PAKCHUNK0-WINDOWSCLIENT.PAK"},
        {"two twins",
         {P + "PAKCHUNK0-WINDOWSCLIENT.PAK", P + "pakchunk0-windowsclient.pak"},
         {{P + "PAKCHUNK0-WINDOWSCLIENT.PAK", P + "pakchunk0-WindowsClient.pak"}},
         {P + "pakchunk0-windowsclient.pak"},
         P + "PAKCHUNK0-WINDOWSCLIENT.PAK"},
        {"twins of a listed DLL and of a kept one",
         {P + "pakchunk0-WindowsClient.pak", W + "listed.dll", W + "LISTED.dll", W + "mod.dll", W + "Mod.dll"},
         {},
         {W + "LISTED.dll", W + "Mod.dll"},
         P + "pakchunk0-WindowsClient.pak"},
    };
    for (const auto& c : cases) {
        test::TempDir d;
        for (const auto& f : c.on_disk)
            d.write(f, f);
        Manifest m;
        m.version = 2;
        m.files = {{P + "pakchunk0-WindowsClient.pak", 0, ""}, {W + "listed.dll", 0, ""}};
        m.keep_dlls = {W + "mod.dll"};

        std::vector<std::pair<std::string, std::string>> renamed;
        // Each rename reports the twin's path and the listed path it took, and must carry no
        // error.
        for (const auto& r : rename_case_twins(d.path(), m)) {
            EXPECT_FALSE(r.error) << c.name;
            renamed.emplace_back(r.twin, r.listed);
        }
        EXPECT_EQ(renamed, c.renamed) << c.name;
        // Paks first, then DLLs, in the same order as each case's extras field.
        auto extras = find_extra_paks(d.path(), m);
        for (auto& dll : find_extra_dlls(d.path(), m))
            extras.push_back(dll);
        EXPECT_EQ(extras, c.extras) << c.name;
        EXPECT_EQ(test::read_text(d / (P + "pakchunk0-WindowsClient.pak")), c.listed_holds) << c.name;
        // Moved aside like any extra file, under the name it had.
        for (const auto& x : extras) {
            // Twins are moved aside under their own spelling and keep their content.
            ASSERT_TRUE(x.starts_with(P) ? move_pak_aside(d.path(), x) : move_dll_aside(d.path(), x)) << x;
            const std::string folder = x.starts_with(P) ? ".quillane/removed-paks/" : ".quillane/removed-dlls/";
            EXPECT_EQ(test::read_text(d / (folder + x)), x) << c.name;
        }
    }
}

} // namespace
} // namespace bm

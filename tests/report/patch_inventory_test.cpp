/*
 * Checks that patch_inventory, given a game folder, gathers file facts for the paks named in the
 * pak list and for the DLLs and other files of the Win64 binaries folder, plus the executable's
 * SHA-256 and a redacted, capped copy of the pak list text. Each test builds a tree under a
 * TempDir, calls patch_inventory on its game folder and compares FileFact lists by name, presence,
 * size and modified time. fact_names folds presence into each name, so one vector comparison
 * checks both. The last test checks the JSON forms of an inventory and of a single fact.
 */
#include "report/patch_inventory.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "files/verify.hpp"
#include "support/temp_dir.hpp"

namespace bm {
namespace {

namespace fs = std::filesystem;

// Both end in a slash, so a file name can be appended by plain string concatenation to give a path
// relative to the temp folder.
constexpr const char* kWin64 = "game/MarrowgateGame/Binaries/Win64/";
constexpr const char* kPaks = "game/MarrowgateGame/Content/Paks/";

// A name gets a trailing "?" when its file is absent, e.g. a missing second.pak.sig reads
// "second.pak.sig?".
std::vector<std::string> fact_names(const std::vector<FileFact>& facts) {
    std::vector<std::string> out;
    for (const auto& f : facts)
        out.push_back(f.name + (f.present ? "" : "?"));
    return out;
}

// The loop writes the same list once with LF and once with CRLF line ends and expects identical
// results. Names are trimmed; blank lines, lines starting with # or //, a name with a slash and a
// name with ".." give no pak; every accepted pak is followed by its .sig fact, present or not.
TEST(PatchInventory, PakListLinesAndFacts) {
    test::TempDir tmp;
    const std::string list = "  first.pak \n\n# note token=abc\n// c\nsub/x.pak\na..b.pak\nsecond.pak";
    for (const auto& text : {list, std::string("  first.pak \r\n\r\n# note token=abc\r\n// c\r\nsub/x.pak\r\n"
                                               "a..b.pak\r\nsecond.pak\r\n")}) {
        tmp.write(std::string(kWin64) + "quillane_paks.txt", text);
        tmp.write(std::string(kPaks) + "first.pak", "pak1");
        tmp.write(std::string(kPaks) + "first.pak.sig", "s");
        tmp.write(std::string(kPaks) + "second.pak", "pak2");
        const auto inv = patch_inventory(tmp / "game");
        EXPECT_EQ(fact_names(inv.paks),
                  (std::vector<std::string>{"first.pak", "first.pak.sig", "second.pak", "second.pak.sig?"}));
        // Four bytes, the length of "pak1".
        EXPECT_EQ(inv.paks[0].size, 4u);
        ASSERT_TRUE(inv.paks[0].modified);
        // A 19-character date-and-time text, the same form the JSON test expects.
        EXPECT_EQ(inv.paks[0].modified->size(), 19u);
        // An absent file has no size at all, not a size of zero.
        EXPECT_FALSE(inv.paks[3].size);
        // Even for the CRLF input the kept text has LF line ends and no final line end, and the
        // value after token= is redacted.
        EXPECT_EQ(inv.quillane_paks_txt,
                  "  first.pak \n\n# note token=<redacted>\n// c\nsub/x.pak\na..b.pak\nsecond.pak");
    }
}

// A name with a NUL names no file: the system would read only the text
// before it, and another file's facts would stand under the name listed.
TEST(PatchInventory, APakNameWithANulIsSkipped) {
    test::TempDir tmp;
    // The explicit length of 27 keeps both embedded NULs; a plain C string would end at the first
    // one.
    tmp.write(std::string(kWin64) + "quillane_paks.txt", std::string("first.pak\0.sig\nsecond.pak\0\n", 27));
    tmp.write(std::string(kPaks) + "first.pak", "pak1");
    tmp.write(std::string(kPaks) + "second.pak", "pak2");
    const auto inv = patch_inventory(tmp / "game");
    // Both lines hold a NUL, so neither gives a pak fact nor a .sig fact.
    EXPECT_EQ(fact_names(inv.paks), std::vector<std::string>{});
    // The kept text still holds the NULs; 26 bytes means only the final newline is dropped.
    EXPECT_EQ(inv.quillane_paks_txt, std::string("first.pak\0.sig\nsecond.pak\0", 26));
}

TEST(PatchInventory, UnreadableOrLongLists) {
    test::TempDir tmp;
    // UTF-16 is not UTF-8: no paks, no text.
    tmp.write(std::string(kWin64) + "quillane_paks.txt", std::string("\xFF\xFEp\0a\0k\0", 8));
    auto inv = patch_inventory(tmp / "game");
    EXPECT_TRUE(inv.paks.empty());
    EXPECT_FALSE(inv.quillane_paks_txt);

    // Only the first 16,384 characters: a name cut there is looked up cut.
    std::string long_list = std::string(16'370, '#') + "\nabcdefghijk.pak\nlater.pak\n";
    // 16,370 '#' and a newline fill 16,371 characters, so 13 of the 16,384 remain for the next
    // name: "abcdefghijk.p"; later.pak lies past the cap and is never looked at.
    tmp.write(std::string(kWin64) + "quillane_paks.txt", long_list);
    inv = patch_inventory(tmp / "game");
    EXPECT_EQ(fact_names(inv.paks), (std::vector<std::string>{"abcdefghijk.p?", "abcdefghijk.p.sig?"}));
    EXPECT_EQ(inv.quillane_paks_txt->size(), 16'384u);
}

TEST(PatchInventory, Win64FolderFactsAndDigest) {
    test::TempDir tmp;
    for (int i = 0; i < 250; ++i)
        tmp.write(fmt::format("{}lib{:03}.dll", kWin64, i), "d");
    tmp.write(std::string(kWin64) + "UPPER.DLL", "D");
    fs::create_directories(tmp / (std::string(kWin64) + "folder.dll"));
    fs::create_directories(tmp / (std::string(kWin64) + "sub"));
    tmp.write(std::string(kWin64) + "MarrowgateClient-Win64-Shipping.exe", "exe bytes");
    tmp.write("outside.txt", "o");
    fs::create_symlink(tmp / "outside.txt", tmp / (std::string(kWin64) + "link.txt"));

    const auto inv = patch_inventory(tmp / "game");
    // The DLL list stops at 200 and sorts by byte value: "UPPER.DLL" first, then the folder
    // "folder.dll", then lib000 to lib197 at indexes 2 to 199. The extension match ignores case.
    ASSERT_EQ(inv.dlls.size(), 200u);
    EXPECT_EQ(inv.dlls[0].name, "UPPER.DLL"); // capitals sort first
    EXPECT_EQ(inv.dlls[1].name, "folder.dll");
    // A folder named like a DLL is listed but counts as not present.
    EXPECT_FALSE(inv.dlls[1].present);
    EXPECT_EQ(inv.dlls[199].name, "lib197.dll");
    ASSERT_EQ(inv.win64.size(), 252u); // 250 DLLs, UPPER.DLL, the exe; no folders, no link
    // The executable sorts first because 'M' comes before 'U'.
    EXPECT_EQ(inv.win64[0].name, "MarrowgateClient-Win64-Shipping.exe");
    EXPECT_EQ(inv.exe_sha256, sha256_hex("exe bytes"));
    // No pak list was written, so there is no text.
    EXPECT_FALSE(inv.quillane_paks_txt);
}

TEST(PatchInventory, EmptyInventoryJson) {
    // A default inventory gives empty arrays and nulls, with members in this fixed order.
    EXPECT_EQ(patch_inventory_json(PatchInventory{}).dump(),
              R"({"paks":[],"dlls":[],"quillane_paks_txt":null,"win64":[],"exe_sha256":null})");
    test::TempDir tmp;
    const auto old = tmp.write("old.pak", "x");
    // Ten years before 1970.
    fs::last_write_time(old, fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(-315'360'000)));
    // A modification time before the epoch is shown as the epoch itself rather than as a time
    // before it.
    EXPECT_EQ(file_fact_json(file_fact(old, "old.pak")).dump(),
              R"({"name":"old.pak","present":true,"size":1,"modified":"1970-01-01 00:00:00"})");
    // A missing file is present:false with null size and modified.
    EXPECT_EQ(file_fact_json(file_fact(tmp / "none", "none")).dump(),
              R"({"name":"none","present":false,"size":null,"modified":null})");
}

} // namespace
} // namespace bm

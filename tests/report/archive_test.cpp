#include <gtest/gtest.h>

#include "report/archive.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_check.hpp"

namespace bm {
namespace {

TEST(ReportArchive, DocumentFirstThenTheFilesAllWrittenAlike) {
    test::TempDir tmp;
    const std::string document = "{\n  \"schema\": 1\n}";
    const std::string log(200'000, 'x');
    const std::string dump = test::random_bytes(70'000, 1);
    std::filesystem::create_directories(tmp / "work");
    const std::vector<ArchiveFile> files{{"logs/MarrowgateGame.log", tmp / "work/0.bin"},
                                         {"crash/minidump.dmp", tmp / "work/1.bin"},
                                         {"logs/WindowsClient-Input.ini", tmp / "work/2.bin"}};
    ASSERT_TRUE(pack_entry(files[0].packed, log));
    ASSERT_TRUE(pack_entry(files[1].packed, dump));
    ASSERT_TRUE(pack_entry(files[2].packed, ""));
    const auto zip = tmp / "report-1.zip";
    tmp.write("report-1.zip", "an older, longer content that the new archive replaces entirely");

    const auto size = write_report_archive(zip, document, files);
    ASSERT_TRUE(size) << size.error().display();
    EXPECT_EQ(*size, std::filesystem::file_size(zip));

    const auto facts = test::python_zip_facts(zip);
    ASSERT_TRUE(facts.readable);
    EXPECT_FALSE(facts.bad) << *facts.bad;
    std::vector<std::string> names;
    for (const auto& e : facts.entries) {
        names.push_back(e.name);
        EXPECT_EQ(e.date_time, (std::vector<int>{1980, 1, 1, 0, 0, 0})) << e.name;
        EXPECT_EQ(e.compress_type, 8) << e.name;
        EXPECT_EQ(e.mode, 0644u) << e.name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"report-info.json", "logs/MarrowgateGame.log", "crash/minidump.dmp",
                                               "logs/WindowsClient-Input.ini"}));
    EXPECT_EQ(facts.entries[1].file_size, log.size());
    EXPECT_EQ(test::unzip_entry(zip, "report-info.json"), document);
    EXPECT_EQ(test::unzip_entry(zip, "crash/minidump.dmp"), dump);

    // Info-ZIP agrees: deflated at the normal level, no Zip64 records, and
    // every entry tests OK.
    const auto listing = test::run_capture("zipinfo -v " + test::shell_quote(zip));
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->find("Zip64"), std::string::npos);
    EXPECT_NE(listing->find("compression method:                             deflated"), std::string::npos);
    EXPECT_TRUE(test::run_capture("unzip -tqq " + test::shell_quote(zip)));

    // The same inputs give the same bytes.
    const std::string first = test::read_text(zip);
    ASSERT_TRUE(write_report_archive(zip, document, files));
    EXPECT_EQ(test::read_text(zip), first);
}

TEST(ReportArchive, FailuresNameTheirCause) {
    test::TempDir tmp;
    const auto missing = write_report_archive(tmp / "report.zip", "{}", {{"logs/a.log", tmp / "gone.bin"}});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(CoreError::Kind::Io)) << missing.error().display();

    const auto not_packed =
        write_report_archive(tmp / "report.zip", "{}", {{"logs/a.log", tmp.write("plain.bin", "x")}});
    ASSERT_FALSE(not_packed);
    EXPECT_TRUE(not_packed.error().is(CoreError::Kind::Config)) << not_packed.error().display();
    EXPECT_TRUE(not_packed.error().text.starts_with("zip: ")) << not_packed.error().text;

    const auto no_folder = write_report_archive(tmp / "absent/report.zip", "{}", {});
    ASSERT_FALSE(no_folder);
    EXPECT_TRUE(no_folder.error().is(CoreError::Kind::Io)) << no_folder.error().display();
    EXPECT_FALSE(std::filesystem::exists(tmp / "absent"));
}

} // namespace
} // namespace bm

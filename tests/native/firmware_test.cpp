// SMBIOS and ACPI decoding for collector 2.

#include "builders.hpp"
#include "firmware.hpp"

#include <gtest/gtest.h>

namespace bm::fp {
namespace {

using test::SmbiosBuilder;

// The system serial is normalised (blanks and the trailing dot trimmed, uppercased) while the
// *_read field keeps the bytes exactly as read. The UUID comes out as 32 lowercase hex digits of
// bytes a0..af.
TEST(ParseSmbios, IdentityOfAConsistentTable) {
    const auto t = SmbiosBuilder()
                       .system(test::uuid_bytes(0xA0), "Model 7080", "  sys-1. ")
                       .board("M", "Board X", "To Be Filled By O.E.M.")
                       .end()
                       .table();
    SmbiosIdentity id;
    fp2_parse_smbios(t.data(), t.size(), id);
    EXPECT_EQ(id.uuid_valid, 1);
    EXPECT_STREQ(id.uuid, "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
    EXPECT_STREQ(id.system_serial, "SYS-1");
    EXPECT_STREQ(id.system_serial_read, "  sys-1. ");
    EXPECT_STREQ(id.system_product, "Model 7080");
    // A placeholder board serial is dropped from the read copy as well, so both fields end empty.
    EXPECT_STREQ(id.board_serial, "") << "a placeholder serial is not kept";
    EXPECT_STREQ(id.board_serial_read, "");
    EXPECT_STREQ(id.board_product, "Board X");
}

// A UUID of sixteen 0xFF bytes counts as a placeholder: it is reported invalid and its text is
// left empty.
TEST(ParseSmbios, PlaceholderUuidsAndShortStructures) {
    std::array<std::uint8_t, 16> ones;
    ones.fill(0xFF);
    const auto t = SmbiosBuilder().system(ones, "P", "S").table();
    SmbiosIdentity id;
    fp2_parse_smbios(t.data(), t.size(), id);
    EXPECT_EQ(id.uuid_valid, 0);
    EXPECT_STREQ(id.uuid, "");

    // Twenty data bytes after the header keep the formatted length under 25, too short to hold a
    // UUID.
    const auto short1 = SmbiosBuilder().add(1, std::vector<std::uint8_t>(20, 0), {"x"}).table();
    fp2_parse_smbios(short1.data(), short1.size(), id);
    EXPECT_EQ(id.uuid_valid, 0) << "a type-1 structure below 25 bytes yields nothing";
}

// Rows with a size of 0 (no module installed), an empty serial or a placeholder serial give 0 and
// an empty output. The others give SERIAL|PART, both normalised; an empty part leaves nothing
// after the bar.
TEST(Descriptors, InstalledModulesWithUsableSerials) {
    struct Row {
        std::uint16_t size;
        const char* serial;
        const char* part;
        int result;
        const char* text;
    };
    const Row rows[] = {
        {8192, " m1serial.", "part-a  ", 1, "M1SERIAL|PART-A"},
        {8192, "M1", "", 1, "M1|"},
        {0, "M1", "P", 0, ""},
        {8192, "", "P", 0, ""},
        {8192, "Not Specified", "P", 0, ""},
    };
    for (const Row& row : rows) {
        const auto t = SmbiosBuilder().memory(row.size, row.serial, row.part).table();
        char out[kDescriptorSize];
        // The memory structure is the table's first, so it sits at offset 0, and t[1] is its
        // formatted length byte.
        EXPECT_EQ(fp2_format_descriptor(t.data(), t.size(), 0, t[1], out, sizeof out), row.result) << row.serial;
        EXPECT_STREQ(out, row.text);
    }
}

// Within each kind the first usable structure wins. The placeholder chassis is passed over, "
// abc123." becomes ABC123, and "LATER" is never reached. Only the first BIOS structure is kept.
TEST(Scan, ChassisBiosAndProcessor) {
    const auto t = SmbiosBuilder()
                       .chassis("Chassis Serial Number")
                       .chassis(" abc123.")
                       .chassis("LATER")
                       .bios("Vendor", "1.0", "01/01/2020")
                       .bios("Second", "2.0", "x")
                       .processor({0xAA, 0xBB, 0xCC, 0xDD, 1, 2, 3, 4}, "", 20)
                       .end()
                       .table();
    SmbiosScan scan;
    fp2_scan_smbios(t.data(), t.size(), scan);
    EXPECT_STREQ(scan.chassis, "ABC123") << "a placeholder chassis is passed over for a later one";
    EXPECT_STREQ(scan.bios, "Vendor|1.0|01/01/2020");
    // The eight id bytes are printed as hex, and the serial after the bar stays empty because a
    // 20-byte structure is too short to have one.
    EXPECT_STREQ(scan.cpu, "aabbccdd01020304|") << "a 20-byte processor has no serial";

    const auto with_serial = SmbiosBuilder().processor({1, 2, 3, 4, 5, 6, 7, 8}, " cpu-9 ", 35).table();
    // The same scan object is reused, and the second scan replaces its cpu text.
    fp2_scan_smbios(with_serial.data(), with_serial.size(), scan);
    EXPECT_STREQ(scan.cpu, "0102030405060708|CPU-9");
}

// The three memory structures are built alike and have the same size, so the second one starts at
// a third of the table's length.
TEST(Scan, StopsAtABrokenStructure) {
    auto t = SmbiosBuilder().memory(8192, "A1", "P").memory(8192, "B2", "P").memory(8192, "C3", "P").table();
    // The second structure claims a formatted length reaching past the table.
    const std::size_t second = t.size() / 3;
    ASSERT_EQ(t[second], 17);
    // The length byte follows the type byte; 0xF0 runs past the table's end.
    t[second + 1] = 0xF0;
    SmbiosScan scan;
    fp2_scan_smbios(t.data(), t.size(), scan);
    // The scan stops at the broken structure rather than skipping it, so the third module is never
    // counted.
    EXPECT_EQ(scan.descriptor_count, 1);
}

// The raw read is an 8-byte header followed by the table. Bytes 4..7 give the table length as a
// little-endian 32-bit value, and the smaller of that value and the bytes actually present is
// used.
TEST(RawHeader, TheTableLengthIsTheSmallerOfHeaderAndBytes) {
    auto raw = SmbiosBuilder().bios("V", "1", "D").end().raw();
    const std::uint8_t* table = nullptr;
    std::size_t length = 0;
    ASSERT_TRUE(smbios_structure_table(raw.data(), raw.size(), &table, &length));
    EXPECT_EQ(length, raw.size() - 8);
    raw[4] = 10; // the header claims fewer bytes
    raw[5] = raw[6] = raw[7] = 0;
    ASSERT_TRUE(smbios_structure_table(raw.data(), raw.size(), &table, &length));
    EXPECT_EQ(length, 10u);
    raw[4] = 0xFF; // and more than there are
    raw[5] = raw[6] = raw[7] = 0xFF;
    ASSERT_TRUE(smbios_structure_table(raw.data(), raw.size(), &table, &length));
    EXPECT_EQ(length, raw.size() - 8);
    // With fewer than the 8 header bytes there is no table at all.
    EXPECT_FALSE(smbios_structure_table(raw.data(), 7, &table, &length));
}

// The fields come from the standard ACPI header: OEM id at byte 10, OEM table id at byte 16, then
// the OEM revision, creator id and creator revision. Bytes 24..27 read little-endian as 01072009.
// The creator id is printed as the hex of its four bytes, and the header's revision byte 8 comes
// last in decimal.
TEST(Acpi, OemTextFromTheFadtHeader) {
    std::vector<std::uint8_t> facp(116, 0);
    std::memcpy(facp.data(), "FACP", 4);
    facp[8] = 6;
    std::memcpy(facp.data() + 10, "ALASKA", 6);
    std::memcpy(facp.data() + 16, "A M I\x01\x7f ", 8);
    facp[24] = 0x09;
    facp[25] = 0x20;
    facp[26] = 0x07;
    facp[27] = 0x01;
    std::memcpy(facp.data() + 28, "AMI ", 4);
    facp[32] = 0x13;
    facp[34] = 0x01;
    char out[100];
    ASSERT_EQ(acpi_oem_text(facp.data(), facp.size(), out, sizeof out), 1);
    // The unprintable bytes 0x01 and 0x7f become '_', and the trailing blank of the table id is
    // kept.
    EXPECT_STREQ(out, "ALASKA|A M I__ |01072009|414d4920|00010013|6");
    // 35 bytes cannot hold the 36-byte header, so nothing is produced.
    EXPECT_EQ(acpi_oem_text(facp.data(), 35, out, sizeof out), 0);
}

} // namespace
} // namespace bm::fp

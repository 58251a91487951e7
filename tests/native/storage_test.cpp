// The storage pages: classing drives, reading texts within the returned
// bytes, the identifier text, and the SCSI pages they are made from.

#include "builders.hpp"
#include "storage.hpp"

#include <gtest/gtest.h>

namespace bm::fp {
namespace {

using test::property_page;

// Each row builds a property page and checks the class string classify_storage_device returns for
// it. A bus number outside the named constants (18) lands in other_bus. Vendor or product marks
// make a SCSI or SATA drive virtual. Fixed NVMe, SATA and RAID drives without such marks return
// nullptr.
TEST(Classify, ByBusRemovableAndVirtualMarks) {
    struct Row {
        std::uint32_t bus;
        bool removable;
        const char* vendor;
        const char* product;
        const char* expected; // nullptr: the drive counts
    };
    const Row rows[] = {
        {kBusUsb, false, "SanDisk", "Ultra", "usb_sd"},
        {kBusSd, false, "", "", "usb_sd"},
        {kBusMmc, false, "", "", "usb_sd"},
        {kBusIscsi, false, "", "", "iscsi"},
        {kBusVirtual, false, "", "", "virtual"},
        {kBusFileBackedVirtual, false, "", "", "virtual"},
        {kBusSpaces, false, "", "", "virtual"},
        {kBusAtapi, false, "", "", "other_bus"},
        {kBusUnknown, false, "", "", "other_bus"},
        {18, false, "", "", "other_bus"},
        {kBusSata, true, "", "", "removable"},
        {kBusScsi, false, "MSFT", "Virtual Disk", "virtual"},
        {kBusSata, false, "", "QEMU HARDDISK", "virtual"},
        {kBusScsi, false, "Red Hat", "VirtIO", "virtual"},
        {kBusNvme, false, "", "Samsung SSD 980", nullptr},
        {kBusSata, false, "ATA", "WDC WD10EZEX", nullptr},
        {kBusRaid, false, "", "", nullptr},
    };
    for (const Row& row : rows) {
        const auto page = property_page(row.bus, row.vendor, row.product, "S", row.removable);
        const char* got = classify_storage_device(page.data(), page.size());
        // A null expectation is checked as a pointer comparison. The bus and product streamed
        // after each check identify the failing row.
        if (row.expected) {
            EXPECT_STREQ(got, row.expected) << row.bus << ' ' << row.product;
        } else {
            EXPECT_EQ(got, nullptr) << row.bus << ' ' << row.product;
        }
    }
}

// Only the buses that classify puts in usb_sd, iscsi and virtual, plus the removable flag, are
// checked here. ATAPI and unknown buses are not.
TEST(Classify, Collector2SkipsTheSameBusesAndRemovables) {
    for (std::uint32_t bus : {kBusUsb, kBusIscsi, kBusSd, kBusMmc, kBusVirtual, kBusFileBackedVirtual, kBusSpaces}) {
        const auto page = property_page(bus, "", "", "");
        EXPECT_TRUE(fp2_drive_skipped(page.data(), page.size())) << bus;
    }
    const auto removable = property_page(kBusSata, "", "", "", true);
    EXPECT_TRUE(fp2_drive_skipped(removable.data(), removable.size()));
    const auto fixed = property_page(kBusSata, "", "", "");
    EXPECT_FALSE(fp2_drive_skipped(fixed.data(), fixed.size()));
}

// As the expectations show, the builder ends the page with the serial and its NUL, so cutting four
// bytes leaves six of nine characters. Byte 24 holds where the serial starts: a size of 30 covers
// that value but not the text it points to.
TEST(DescriptorText, NeverReadsPastTheReturnedBytes) {
    auto page = property_page(kBusSata, "ATA", "Disk", "SERIAL123");
    char out[160];
    descriptor_text(page.data(), page.size(), 24, 159, out, sizeof out);
    EXPECT_STREQ(out, "SERIAL123");
    descriptor_text(page.data(), page.size() - 4, 24, 159, out, sizeof out);
    EXPECT_STREQ(out, "SERIAL") << "the serial stops at the returned size";
    descriptor_text(page.data(), 30, 24, 159, out, sizeof out);
    EXPECT_STREQ(out, "") << "an offset beyond the returned size means no text";
    // The fifth argument caps the characters copied: 3 gives "SER". out is one byte longer than
    // the 159 cap, which leaves room for the terminator.
    descriptor_text(page.data(), page.size(), 24, 3, out, sizeof out);
    EXPECT_STREQ(out, "SER");
}

// Text identifiers are copied with control bytes turned into '_' (the \x01 here), and binary ones
// become upper-case hex. Each ends with ';'.
TEST(DeviceIdText, TextsHexAndTheVendorIdMark) {
    const std::string t10 = "ATA     Disk\x01One  WD-123";
    const auto page = encode_device_id_page({
        {2, 1, 0, test::Bytes(t10.begin(), t10.end())},
        {1, 3, 0, {0x50, 0x01, 0x4e, 0xe0}},
    });
    DeviceIdText ids;
    device_id_text(page.data(), page.size(), ids);
    EXPECT_STREQ(ids.text, "ATA     Disk_One  WD-123;50014EE0;");
    EXPECT_TRUE(ids.has_vendor_id);

    // The same ids is reused, so each call must reset both the text and has_vendor_id.
    const auto binary_only = encode_device_id_page({{1, 1, 0, {1, 2}}});
    device_id_text(binary_only.data(), binary_only.size(), ids);
    EXPECT_STREQ(ids.text, "0102;");
    EXPECT_FALSE(ids.has_vendor_id) << "a binary vendor id is not text to compare with";
}

// A sixth identifier would bring the text to 606 characters, past the limit, so it and the rest
// are dropped.
TEST(DeviceIdText, BoundsCountAndLength) {
    std::vector<StorageIdentifier> many;
    for (int i = 0; i < 10; ++i)
        many.push_back({2, 0, 0, test::Bytes(100, static_cast<std::uint8_t>('a' + i))});
    const auto page = encode_device_id_page(many);
    DeviceIdText ids;
    device_id_text(page.data(), page.size(), ids);
    // Five texts of 100 bytes and ';' fit below 598; the sixth would not.
    EXPECT_EQ(std::string(ids.text).size(), 505u);
    // A page cut inside an identifier stops before it.
    device_id_text(page.data(), 12 + 16 + 50, ids);
    // A length ending partway through the first identifier yields no text: a partial identifier is
    // dropped, not cut.
    EXPECT_STREQ(ids.text, "");
    // NumberOfIdentifiers larger than what is there.
    auto lying = encode_device_id_page({{2, 1, 0, {'x'}}});
    lying[8] = 200;
    // Only the identifier actually present comes out, because the walk is bounded by the page size
    // rather than the count of 200.
    device_id_text(lying.data(), lying.size(), ids);
    EXPECT_STREQ(ids.text, "x;");
}

// Byte 1's low nibble is the type, and the bits above it give the association: 0x13 is type 3,
// association 1. Page length 0x14 covers exactly the first two designators (12 + 8 bytes). The
// third claims 64 bytes that are absent and is dropped. Designator bytes are kept as given, spaces
// included.
TEST(ScsiPages, Vpd83DesignatorsAndVpd80Serial) {
    const test::Bytes vpd83 = {0x00, 0x83, 0x00, 0x14,                                             //
                               0x02, 0x01, 0x00, 0x08, 'A',  'T',  'A',  ' ',  ' ', 'X', 'Y', 'Z', // T10 vendor id
                               0x01, 0x13, 0x00, 0x04, 0x50, 0x01, 0x4e, 0xe0,                     // NAA, target
                               0x01, 0x03, 0x00, 0x40};                                            // past the end
    const auto ids = identifiers_from_vpd83(vpd83.data(), vpd83.size());
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0].code_set, 2u);
    EXPECT_EQ(ids[0].type, 1u);
    EXPECT_EQ(std::string(ids[0].bytes.begin(), ids[0].bytes.end()), "ATA  XYZ");
    EXPECT_EQ(ids[1].type, 3u);
    EXPECT_EQ(ids[1].association, 1u);

    // The serial spans the length byte's 8: leading spaces stay, trailing NULs go, and the 'x'
    // past it is ignored. Three bytes cannot hold the header, so that call returns an empty
    // serial.
    const test::Bytes vpd80 = {0x00, 0x80, 0x00, 0x08, ' ', ' ', 'S', 'N', '1', '2', 0, 0, 'x'};
    EXPECT_EQ(serial_from_vpd80(vpd80.data(), vpd80.size()), "  SN12");
    EXPECT_EQ(serial_from_vpd80(vpd80.data(), 3), "");
}

} // namespace
} // namespace bm::fp

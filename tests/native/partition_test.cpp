// Partition tables read from real sparse disk images made by sfdisk: the ids
// we format must be the ones sfdisk itself reports.

#include "builders.hpp"
#include "partition.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace bm::fp {
namespace {

using bm::test::TempDir;

// A sparse image partitioned by sfdisk from `script`; returns sfdisk's JSON.
nlohmann::json make_image(const TempDir& dir, const std::string& script) {
    // Truncating to an empty file and then resizing gives a 256 MiB sparse image without writing
    // its zeros.
    const auto image = dir / "disk.img";
    std::ofstream(image).close();
    std::filesystem::resize_file(image, 256ull << 20);
    dir.write("script", script);
    // sfdisk reads its script from a file, and stderr is merged so that its complaints do not leak
    // into the test output.
    test::run_command("sfdisk -q '" + image.string() + "' < '" + (dir / "script").string() + "' 2>&1");
    // Only the "partitiontable" object of sfdisk's own JSON listing is returned; its ids and
    // sector numbers are the reference values.
    return nlohmann::json::parse(test::run_command("sfdisk --json '" + image.string() + "'"))["partitiontable"];
}

DiskReader file_reader(const std::filesystem::path& path) {
    // The file is reopened on every call. Asking past the end yields fewer bytes or none, never an
    // error code, which mimics a short disk.
    return [path](std::uint64_t offset, std::uint32_t length, std::vector<std::uint8_t>& out) -> std::uint32_t {
        std::ifstream f(path, std::ios::binary);
        out.assign(length, 0);
        f.seekg(static_cast<std::streamoff>(offset));
        f.read(reinterpret_cast<char*>(out.data()), length);
        // out is shrunk to the bytes really read, so a short read shows up as a short vector.
        out.resize(static_cast<std::size_t>(std::max<std::streamsize>(f.gcount(), 0)));
        return 0;
    };
}

// Disk and partition GUIDs must format exactly as plain_guid turns sfdisk's text. Start and size
// are compared in 512-byte sectors, the same unit sfdisk reports.
TEST(PartitionTable, GptIdsEqualSfdisksOwn) {
    TempDir dir;
    const auto sf = make_image(dir, "label: gpt\n,32M\n,64M\n,\n");
    const PartitionTable t = read_partition_table(file_reader(dir / "disk.img"), 512);
    ASSERT_EQ(t.error, 0u);
    ASSERT_EQ(t.style, PartitionTable::kGpt);
    char text[33];
    format_guid(t.disk_guid, text);
    EXPECT_EQ(text, test::plain_guid(sf["id"]));
    ASSERT_EQ(t.entries.size(), sf["partitions"].size());
    for (std::size_t i = 0; i < t.entries.size(); ++i) {
        format_guid(t.entries[i].guid, text);
        EXPECT_EQ(text, test::plain_guid(sf["partitions"][i]["uuid"]));
        EXPECT_EQ(t.entries[i].start_lba, sf["partitions"][i]["start"].get<std::uint64_t>());
        EXPECT_EQ(t.entries[i].length_lba, sf["partitions"][i]["size"].get<std::uint64_t>());
    }
}

// The script makes one primary partition, an extended container of 128M, and two logical
// partitions inside it.
TEST(PartitionTable, MbrSignatureAndLogicalPartitions) {
    TempDir dir;
    const auto sf = make_image(dir, "label: dos\nlabel-id: 0x1234abcd\n,16M,L\n,128M,E\n,16M,L\n,32M,L\n");
    const PartitionTable t = read_partition_table(file_reader(dir / "disk.img"), 512);
    ASSERT_EQ(t.error, 0u);
    ASSERT_EQ(t.style, PartitionTable::kMbr);
    EXPECT_EQ(t.mbr_signature, 0x1234abcdu);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> expected, got;
    for (const auto& p : sf["partitions"])
        if (p["type"] != "5") expected.emplace_back(p["start"].get<std::uint64_t>(), p["size"].get<std::uint64_t>());
    for (const auto& e : t.entries)
        got.emplace_back(e.start_lba, e.length_lba);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(got.size(), 3u);
}

// Handmade sectors for what sfdisk will not write.
struct Sectors {
    // 64 zeroed sectors of 512 bytes, enough for an MBR, a GPT header and the extended chain used
    // below.
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(64 * 512, 0);
    void entry(std::size_t sector, int slot, std::uint8_t type, std::uint32_t start, std::uint32_t count) {
        // Partition slots start at byte 446 of a sector and are 16 bytes each; for example slot 1
        // of sector 10 starts at byte 10*512+462.
        std::uint8_t* e = bytes.data() + sector * 512 + 446 + 16 * slot;
        e[4] = type;
        for (int i = 0; i < 4; ++i) {
            // Start and count are written little-endian at entry bytes 8 and 12.
            e[8 + i] = static_cast<std::uint8_t>(start >> (8 * i));
            e[12 + i] = static_cast<std::uint8_t>(count >> (8 * i));
        }
        // Each written entry also stamps the 0x55AA boot signature, without which the sector would
        // not count as a table.
        bytes[sector * 512 + 510] = 0x55;
        bytes[sector * 512 + 511] = 0xAA;
    }
    DiskReader reader() const {
        // The reader captures this, so the Sectors object must outlive every use of the reader.
        return [this](std::uint64_t offset, std::uint32_t length, std::vector<std::uint8_t>& out) -> std::uint32_t {
            out.clear();
            if (offset < bytes.size())
                out.assign(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                           bytes.begin() +
                               static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(bytes.size(), offset + length)));
            return 0;
        };
    }
};

// The extended partition starts at sector 10. Its boot record holds one logical partition and a
// link whose relative start 0 points back at sector 10 itself, so the reader must detect the loop
// and end with one entry.
TEST(PartitionTable, ALoopingExtendedChainEnds) {
    Sectors s;
    s.entry(0, 0, 0x05, 10, 40);
    s.entry(10, 0, 0x83, 1, 4);
    s.entry(10, 1, 0x05, 0, 10); // links back to itself
    const PartitionTable t = read_partition_table(s.reader(), 512);
    ASSERT_EQ(t.style, PartitionTable::kMbr);
    EXPECT_EQ(t.entries.size(), 1u);
}

TEST(PartitionTable, NoTableAndReadErrors) {
    Sectors blank;
    // Blank sectors carry no boot signature.
    EXPECT_EQ(read_partition_table(blank.reader(), 512).error, 1168u) << "a whole-disk filesystem has no table";
    const DiskReader failing = [](std::uint64_t, std::uint32_t, std::vector<std::uint8_t>&) -> std::uint32_t {
        return 5;
    };
    // A reader's failure code is passed through unchanged as the table's error.
    EXPECT_EQ(read_partition_table(failing, 512).error, 5u);
    // The same blank disk with a sector size of 100 yields a different error than with 512.
    EXPECT_EQ(read_partition_table(blank.reader(), 100).error, 87u);
}

// The protective MBR (type 0xEE) covers sectors 1..63. The GPT header in sector 1 has a header
// size of 92, entries at LBA 2 of 128 bytes each, and an entry count of 0xFFFFFFFF, which is far
// beyond the 64-sector image.
TEST(PartitionTable, AGptHeaderAskingForTooManyEntriesIsNotRead) {
    Sectors s;
    s.entry(0, 0, 0xEE, 1, 63);
    std::uint8_t* h = s.bytes.data() + 512;
    std::memcpy(h, "EFI PART", 8);
    h[12] = 92;
    h[72] = 2;
    h[80] = 0xFF; // 0xFFFFFFFF entries
    h[81] = h[82] = h[83] = 0xFF;
    h[84] = 128;
    const PartitionTable t = read_partition_table(s.reader(), 512);
    EXPECT_EQ(t.style, PartitionTable::kMbr) << "falls back to the protective MBR";
}

} // namespace
} // namespace bm::fp

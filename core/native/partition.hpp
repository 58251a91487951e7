#pragma once
// Decoder of a disk's partition table from its first sectors: a GPT (header
// in LBA 1, entries where it says) or an MBR with its extended-partition
// chain. Every read goes through the caller's reader and is bounded.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace bm::fp {

// Reads `length` bytes at byte `offset` into `out`; 0 or a Windows error code.
// A short read leaves `out` shorter.
using DiskReader =
    std::function<std::uint32_t(std::uint64_t offset, std::uint32_t length, std::vector<std::uint8_t>& out)>;

struct PartitionEntry {
    std::uint8_t guid[16] = {}; // GPT unique partition GUID; zero for MBR
    std::uint64_t start_lba = 0;
    std::uint64_t length_lba = 0;
};

struct PartitionTable {
    enum Style { kNone, kMbr, kGpt } style = kNone;
    std::uint32_t error = 0; // reading failed, or 1168 when there is no table
    std::uint8_t disk_guid[16] = {};
    std::uint32_t mbr_signature = 0;
    std::vector<PartitionEntry> entries;
};

constexpr std::uint32_t kGptMaxEntriesBytes = 1u << 20;
constexpr int kMbrMaxLogical = 128;

PartitionTable read_partition_table(const DiskReader& read, std::uint32_t sector_size);

// A GUID as 32 lower-case hex digits: Data1, Data2, Data3 in their stored
// little-endian order turned around, then the 8 bytes of Data4.
void format_guid(const std::uint8_t* guid, char* out);

} // namespace bm::fp

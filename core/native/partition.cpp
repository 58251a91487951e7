/*
 * Reads a disk's partition layout through a DiskReader callback and never throws. It first reads
 * the first two sectors and tries GPT, which the second sector marks with "EFI PART". If that
 * fails it falls back to MBR, taking the primary entries and following extended entries through
 * their EBR chain. Failures are left as codes in `error` on the returned table.
 */
#include "partition.hpp"

#include "shared.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace bm::fp {

namespace {

constexpr std::uint32_t kNotFound = 1168;

bool extended_type(std::uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

bool has_boot_signature(const std::vector<std::uint8_t>& s) {
    return s.size() >= 512 && s[510] == 0x55 && s[511] == 0xAA;
}

bool read_gpt(const DiskReader& read, std::uint32_t ss, const std::vector<std::uint8_t>& head, PartitionTable& t) {
    // False means "not GPT" and lets the caller try MBR. A failed entry read still returns true,
    // with `error` set and the style left unchanged.
    if (head.size() < 2ull * ss || std::memcmp(head.data() + ss, "EFI PART", 8) != 0) return false;
    const std::uint8_t* h = head.data() + ss;
    const std::uint32_t header_size = le32(h + 12);
    const std::uint64_t entries_lba = le64(h + 72);
    const std::uint32_t count = le32(h + 80), entry_size = le32(h + 84);
    // The header must be 92 bytes up to one sector, entries 128 bytes or more in multiples of 8,
    // and the array within kGptMaxEntriesBytes. The array must start at sector 2 or later, and its
    // byte offset must not overflow.
    if (header_size < 92 || header_size > ss || entry_size < 128 || entry_size % 8 != 0 ||
        static_cast<std::uint64_t>(count) * entry_size > kGptMaxEntriesBytes || entries_lba < 2 ||
        entries_lba > (~std::uint64_t{0}) / ss)
        return false;
    std::vector<std::uint8_t> entries;
    if (const std::uint32_t err = read(entries_lba * ss, count * entry_size, entries)) {
        t.error = err;
        return true;
    }
    t.style = PartitionTable::kGpt;
    std::memcpy(t.disk_guid, h + 56, 16);
    // Also stops at the bytes actually read. An all-zero type GUID marks an unused entry.
    for (std::uint32_t i = 0; i < count && (i + 1ull) * entry_size <= entries.size(); ++i) {
        const std::uint8_t* e = entries.data() + static_cast<std::size_t>(i) * entry_size;
        if (std::all_of(e, e + 16, [](std::uint8_t b) { return b == 0; })) continue;
        PartitionEntry pe;
        std::memcpy(pe.guid, e + 16, 16);
        pe.start_lba = le64(e + 32);
        const std::uint64_t last = le64(e + 40);
        // The ending LBA is inclusive. For example, 2048..1050623 gives 1048576 sectors; an end
        // before the start gives 0.
        pe.length_lba = last >= pe.start_lba ? last - pe.start_lba + 1 : 0;
        t.entries.push_back(pe);
    }
    return true;
}

void read_logical(const DiskReader& read, std::uint32_t ss, std::uint64_t base, PartitionTable& t) {
    std::uint64_t ebr = base;
    // At most kMbrMaxLogical EBRs are followed. A failed read, a missing signature or an
    // overflowing offset ends the chain quietly.
    for (int n = 0; n < kMbrMaxLogical; ++n) {
        std::vector<std::uint8_t> s;
        if (ebr > (~std::uint64_t{0}) / ss || read(ebr * ss, ss, s) != 0 || !has_boot_signature(s)) return;
        const std::uint8_t* first = s.data() + 446;
        const std::uint8_t* link = first + 16;
        // A logical partition's start is relative to its own EBR, while the next link is relative
        // to the extended partition's base.
        if (first[4] != 0 && le32(first + 12) != 0) t.entries.push_back({{}, ebr + le32(first + 8), le32(first + 12)});
        const std::uint64_t next = base + le32(link + 8);
        // Each link must move forward, or a looping chain would never end.
        if (!extended_type(link[4]) || le32(link + 8) == 0 || next <= ebr) return;
        ebr = next;
    }
}

} // namespace

PartitionTable read_partition_table(const DiskReader& read, std::uint32_t ss) {
    PartitionTable t;
    // A sector size outside 512..65536 returns error 87 without reading.
    if (ss < 512 || ss > 65536) {
        t.error = 87;
        return t;
    }
    std::vector<std::uint8_t> head;
    if (const std::uint32_t err = read(0, 2 * ss, head)) {
        t.error = err;
        return t;
    }
    if (read_gpt(read, ss, head, t)) return t;
    // Neither GPT nor a 0x55AA signature: the table is returned empty with kNotFound.
    if (!has_boot_signature(head)) {
        t.error = kNotFound;
        return t;
    }
    t.style = PartitionTable::kMbr;
    t.mbr_signature = le32(head.data() + 440);
    for (int i = 0; i < 4; ++i) {
        const std::uint8_t* e = head.data() + 446 + 16 * i;
        // Empty or zero-length slots are skipped. Extended entries are walked for logical
        // partitions but not recorded themselves.
        if (e[4] == 0 || le32(e + 12) == 0) continue;
        if (extended_type(e[4])) {
            read_logical(read, ss, le32(e + 8), t);
            continue;
        }
        t.entries.push_back({{}, le32(e + 8), le32(e + 12)});
    }
    return t;
}

// Writes 32 hex digits into a 33-byte `out`. The first three fields are read little-endian, and
// the last 8 bytes are printed in stored order.
void format_guid(const std::uint8_t* g, char* out) {
    std::snprintf(out, 33, "%08lx%04x%04x%02x%02x%02x%02x%02x%02x%02x%02x", static_cast<unsigned long>(le32(g)),
                  le16(g + 4), le16(g + 6), g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
}

} // namespace bm::fp

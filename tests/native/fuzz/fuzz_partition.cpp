// Fuzz target: a disk's first sectors as GPT or MBR, read through a reader
// that answers like a short disk.

#include "partition.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace bm::fp;
    const DiskReader read = [&](std::uint64_t offset, std::uint32_t length, std::vector<std::uint8_t>& out) {
        out.clear();
        if (offset < size) out.assign(data + offset, data + std::min<std::uint64_t>(size, offset + length));
        return std::uint32_t{0};
    };
    const PartitionTable t = read_partition_table(read, 512);
    char guid[33];
    format_guid(t.disk_guid, guid);
    for (const auto& e : t.entries)
        format_guid(e.guid, guid);
    return 0;
}

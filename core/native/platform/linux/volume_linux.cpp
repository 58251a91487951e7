// The volume the system lives on: the partition mounted at "/" and the disk
// under it, or udev's records of them when the disk is root's alone.

#include "sources.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>

namespace bm::fp::sys {

namespace {

// "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee" as the 16 bytes firmware and
// partition tables store: the first three groups little-endian.
bool parse_mixed_endian_guid(const std::string& text, std::uint8_t out[16]) {
    // Drops every '-' and needs exactly 32 hex digits of either case, packed in text order. It
    // then reverses the first 4 bytes, the next 2 and the next 2, so
    // "00112233-4455-6677-8899-aabbccddeeff" gives 33 22 11 00 55 44 77 66 88 99 aa bb cc dd ee
    // ff. On false, `out` may hold some of the bytes.
    std::string hex;
    for (const char c : text)
        if (c != '-') hex += c;
    if (hex.size() != 32) return false;
    for (int i = 0; i < 16; ++i) {
        unsigned value = 0;
        for (int k = 0; k < 2; ++k) {
            const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(hex[2 * i + k])));
            const char* digits = "0123456789abcdef";
            const char* at = std::strchr(digits, c);
            // strchr also finds the digits string's own terminator, so a NUL byte is rejected by
            // testing c itself.
            if (!c || !at) return false;
            value = value * 16 + static_cast<unsigned>(at - digits);
        }
        out[i] = static_cast<std::uint8_t>(value);
    }
    std::reverse(out, out + 4);
    std::reverse(out + 4, out + 6);
    std::reverse(out + 6, out + 8);
    return true;
}

// The block folder of the device mounted at "/".
std::string root_block_dir(const SysTree& tree, std::uint32_t& error) {
    // Reads mountinfo up to 1 MiB and splits it into lines of space-separated fields. A line
    // counts when its fifth field is "/" and it has a field two past the "-" separator, and a
    // later such line replaces an earlier one. The folder is tried first as the major:minor field
    // under /sys/dev/block, then as the last path part of a "/dev/" source under /sys/class/block.
    const auto mounts = tree.read_text(tree.at("/proc/self/mountinfo"), 1 << 20);
    if (!mounts) {
        error = winerr::kPathNotFound;
        return {};
    }
    std::string devno, source;
    std::size_t pos = 0;
    while (pos < mounts->size()) {
        std::size_t end = mounts->find('\n', pos);
        if (end == std::string::npos) end = mounts->size();
        const std::string line = mounts->substr(pos, end - pos);
        pos = end + 1;
        std::vector<std::string> f;
        std::size_t p = 0;
        while (p < line.size()) {
            const std::size_t q = std::min(line.find(' ', p), line.size());
            f.push_back(line.substr(p, q - p));
            p = q + 1;
        }
        const auto dash = std::find(f.begin(), f.end(), "-");
        if (f.size() < 5 || f[4] != "/" || dash == f.end() || dash + 2 >= f.end()) continue;
        devno = f[2];
        source = *(dash + 2);
    }
    if (!devno.empty() && exists(tree.at("/sys/dev/block/") + devno)) return tree.at("/sys/dev/block/") + devno;
    if (starts_with(source, "/dev/")) {
        std::string dir = tree.at("/sys/class/block/") + source.substr(source.rfind('/') + 1);
        if (exists(dir)) return dir;
    }
    error = winerr::kFileNotFound;
    return {};
}

// What udev recorded of the partition (its database is world-readable):
// the table's style and identifier and this partition's own, with the
// partition's place as the kernel gives it.
PartitionTable recorded_table(const SysTree& tree, const std::string& part_dir, const SystemVolume& v) {
    // The record is named by "b" plus the text of the partition's dev file. A "gpt" table needs
    // both GUIDs to parse, and a "dos" table needs exactly 8 hex digits of signature. Any other
    // style or a bad value gives an empty table. The entry's place is copied from `v`, so
    // start_lba and length_lba must be set before this call.
    const std::string record = tree.at("/run/udev/data/b") + tree.text_or_empty(part_dir + "/dev");
    const std::string style = tree.udev_property(record, "ID_PART_TABLE_TYPE");
    const std::string table_id = tree.udev_property(record, "ID_PART_TABLE_UUID");
    PartitionTable t;
    PartitionEntry entry;
    entry.start_lba = v.start_lba;
    entry.length_lba = v.length_lba;
    if (style == "gpt") {
        if (!parse_mixed_endian_guid(table_id, t.disk_guid) ||
            !parse_mixed_endian_guid(tree.udev_property(record, "ID_PART_ENTRY_UUID"), entry.guid))
            return {};
        t.style = PartitionTable::kGpt;
    } else if (style == "dos") {
        char* end = nullptr;
        const unsigned long signature = std::strtoul(table_id.c_str(), &end, 16);
        if (table_id.size() != 8 || !end || *end) return {};
        t.mbr_signature = static_cast<std::uint32_t>(signature);
        t.style = PartitionTable::kMbr;
    } else {
        return {};
    }
    t.entries.push_back(entry);
    return t;
}

} // namespace

SystemVolume system_volume(const SysTree& tree) {
    SystemVolume v;
    std::uint32_t error = 0;
    std::string dir = root_block_dir(tree, error);
    if (dir.empty()) {
        v.error = error;
        return v;
    }
    // Through device-mapper and md layers down to one partition.
    for (int depth = 0; depth < 8; ++depth) {
        const Listing slaves = list_dir(dir + "/slaves");
        if (slaves.error || slaves.names.empty()) break;
        if (slaves.names.size() != 1) {
            v.single_disk = false;
            return v;
        }
        dir = tree.at("/sys/class/block/") + slaves.names[0];
    }
    if (!exists(dir + "/partition")) return v; // a filesystem on the whole disk
    v.is_partition = true;
    const std::string real = real_path(dir);
    // A partition's real path sits inside its disk's folder, so ".../block/sda/sda2" gives the
    // disk folder ".../block/sda" and the disk "sda".
    const std::string disk_dir = real.substr(0, real.rfind('/'));
    const std::string disk = disk_dir.substr(disk_dir.rfind('/') + 1);
    v.sector_size = static_cast<std::uint32_t>(tree.read_number(disk_dir + "/queue/logical_block_size").value_or(512));
    if (v.sector_size < 512 || v.sector_size > 65536) v.sector_size = 512;
    // The start and size files count 512-byte units, so with 4096-byte sectors a start of 2048
    // becomes LBA 256.
    v.start_lba = tree.read_number(dir + "/start").value_or(0) * 512 / v.sector_size;
    v.length_lba = tree.read_number(dir + "/size").value_or(0) * 512 / v.sector_size;
    if (tree.text_or_empty(disk_dir + "/removable") == "1" || starts_with(disk, "sr")) {
        v.disk_error = winerr::kNotSupported;
        return v;
    }
    const std::string disk_path = tree.at("/dev/").append(disk);
    // A nonzero test fault stands as the errno of the open, and the open is then not tried.
    const int refused = tree.fault(disk_path);
    const int fd = refused ? -1 : ::open(disk_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        v.disk_error = windows_error(refused ? refused : errno);
        // The raw disk is root's alone; udev's records of it are not.
        if (v.disk_error == winerr::kAccessDenied) v.recorded = recorded_table(tree, dir, v);
        return v;
    }
    // The reader captures this shared handle, so the Fd lives as long as any copy of the reader.
    auto handle = std::make_shared<Fd>(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !(S_ISBLK(st.st_mode) || S_ISREG(st.st_mode))) {
        v.disk_error = winerr::kNotSupported;
        return v;
    }
    // Reads `length` bytes from `offset`, retrying on EINTR and on short reads. At end of data it
    // shrinks `out` to what was read and still returns 0. Any other error returns its mapped code
    // with `out` left at full length.
    v.read = [handle](std::uint64_t offset, std::uint32_t length, std::vector<std::uint8_t>& out) -> std::uint32_t {
        out.assign(length, 0);
        std::size_t done = 0;
        while (done < length) {
            const ssize_t n =
                ::pread(handle->get(), out.data() + done, length - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return windows_error(errno);
            if (n == 0) break;
            done += static_cast<std::size_t>(n);
        }
        out.resize(done);
        return 0;
    };
    return v;
}

} // namespace bm::fp::sys

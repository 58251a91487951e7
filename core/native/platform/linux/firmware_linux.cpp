// The firmware tables and the strings the kernel shows of them.

#include "sources.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace bm::fp::sys {

namespace {

// 1048576 bytes. Callers read one byte past it, so an oversized table shows a length field of
// kMaxTable + 1.
constexpr std::size_t kMaxTable = 1048576;

// The raw-data header the firmware-table interface puts first: calling
// method, SMBIOS major and minor version, DMI revision, table length.
RawRead with_header(const SysTree& tree, std::vector<std::uint8_t> table) {
    RawRead out;
    std::uint8_t header[8] = {};
    // For a "_SM3_" entry point, bytes 7, 8 and 9 fill header bytes 1 to 3. For a "_SM_" one,
    // bytes 6 and 7 fill bytes 1 and 2 and the DMI revision stays 0. An unreadable or unknown
    // entry point leaves all three zero, and byte 0 is always 0.
    const RawRead ep = tree.read_bytes(tree.at("/sys/firmware/dmi/tables/smbios_entry_point"), 64);
    if (!ep.error && ep.bytes.size() >= 10 && std::memcmp(ep.bytes.data(), "_SM3_", 5) == 0) {
        header[1] = ep.bytes[7];
        header[2] = ep.bytes[8];
        header[3] = ep.bytes[9];
    } else if (!ep.error && ep.bytes.size() >= 8 && std::memcmp(ep.bytes.data(), "_SM_", 4) == 0) {
        header[1] = ep.bytes[6];
        header[2] = ep.bytes[7];
    }
    // The length is stored little-endian in bytes 4 to 7: a 0x1234-byte table gives 34 12 00 00.
    const auto length = static_cast<std::uint32_t>(std::min(table.size(), kMaxTable + 1));
    for (int i = 0; i < 4; ++i)
        header[4 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    out.bytes.assign(header, header + 8);
    out.bytes.insert(out.bytes.end(), table.begin(), table.end());
    return out;
}

} // namespace

RawRead smbios_table(const SysTree& tree) {
    // On a read error, the error is returned with no header and no bytes.
    RawRead dmi = tree.read_bytes(tree.at("/sys/firmware/dmi/tables/DMI"), kMaxTable + 1);
    if (!dmi.error) return with_header(tree, std::move(dmi.bytes));
    return dmi;
}

// Joins the per-structure raw files of the dmi entries folder into one table with the same header.
// Names not of the form "<number>-" are skipped.
RawRead smbios_table_second(const SysTree& tree) {
    const std::string dir = tree.at("/sys/firmware/dmi/entries");
    Listing entries = list_dir(dir);
    RawRead out;
    if (entries.error) {
        out.error = entries.error;
        return out;
    }
    // Table order: by type, then by instance ("<type>-<instance>").
    std::vector<std::pair<std::pair<long, long>, std::string>> order;
    for (const auto& name : entries.names) {
        char* end = nullptr;
        const long type = std::strtol(name.c_str(), &end, 10);
        if (!end || *end != '-') continue;
        // Numeric keys sort "17-2" before "17-10" and "2-0" before "10-0".
        order.push_back({{type, std::strtol(end + 1, nullptr, 10)}, name});
    }
    std::sort(order.begin(), order.end());
    std::vector<std::uint8_t> table;
    for (const auto& [key, name] : order) {
        RawRead raw = tree.read_bytes(child_path(dir, name, "/raw"), 65536);
        // One unreadable entry fails the whole table with that entry's error.
        if (raw.error) {
            out.error = raw.error;
            return out;
        }
        // Stops before the entry that would pass the cap, so the joined table never exceeds
        // kMaxTable bytes and its length field never shows the oversize mark.
        if (table.size() + raw.bytes.size() > kMaxTable) break;
        table.insert(table.end(), raw.bytes.begin(), raw.bytes.end());
    }
    // No entries, or only empty ones, give kFileNotFound.
    if (table.empty()) {
        out.error = winerr::kFileNotFound;
        return out;
    }
    return with_header(tree, std::move(table));
}

RawRead acpi_table(const SysTree& tree, const char signature[4]) {
    // Exactly 4 characters of the signature are used, so it needs no terminator; at most 4097
    // bytes are read.
    return tree.read_bytes(tree.at("/sys/firmware/acpi/tables/") + std::string(signature, 4), 4097);
}

// The kernel's one-value files of the table's strings: these are
// world-readable, unlike the table and the files of its UUID and serials.
FirmwareStrings firmware_strings(const SysTree& tree) {
    const std::string dir = tree.at("/sys/class/dmi/id/");
    // Any missing or unreadable file gives an empty string for its field.
    return FirmwareStrings{.bios_vendor = tree.text_or_empty(dir + "bios_vendor"),
                           .bios_version = tree.text_or_empty(dir + "bios_version"),
                           .bios_date = tree.text_or_empty(dir + "bios_date"),
                           .system_product = tree.text_or_empty(dir + "product_name"),
                           .board_vendor = tree.text_or_empty(dir + "board_vendor"),
                           .board_product = tree.text_or_empty(dir + "board_name")};
}

ModelNames model_names(const SysTree& tree) {
    // Reads the same two files as firmware_strings' product and board names, with empty strings on
    // failure.
    return ModelNames{tree.text_or_empty(tree.at("/sys/class/dmi/id/product_name")),
                      tree.text_or_empty(tree.at("/sys/class/dmi/id/board_name"))};
}

} // namespace bm::fp::sys

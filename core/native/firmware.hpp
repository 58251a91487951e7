#pragma once
// Decoders of the firmware tables: the SMBIOS structure table (as the system
// returns it after its 8-byte raw-data header) and the ACPI FADT header.

#include <cstddef>
#include <cstdint>

namespace bm::fp {

constexpr std::size_t kSmbiosHeaderSize = 8;
constexpr std::size_t kSmbiosMaxSize = 1048576;

// The structure table inside a raw read: after the header, its length the
// smaller of the bytes that follow and the header's table length. False when
// fewer than 8 bytes came back.
bool smbios_structure_table(const std::uint8_t* raw, std::size_t size, const std::uint8_t** table, std::size_t* length);

// Visits the structures in table order until a formatted length below 4, a
// structure reaching past the table, the end-of-table type 127, or a string
// set that never ends. `visit(offset, type, formatted_length)` returns false
// to stop early.
template <class Visit> void smbios_walk(const std::uint8_t* table, std::size_t length, Visit&& visit) {
    std::size_t off = 0;
    while (off + 4 <= length) {
        const std::uint8_t type = table[off];
        const std::uint8_t len = table[off + 1];
        if (len < 4 || off + len > length || type == 127) return;
        if (!visit(off, type, len)) return;
        std::size_t p = off + len;
        while (p + 1 < length && !(table[p] == 0 && table[p + 1] == 0))
            ++p;
        if (p + 1 >= length) return;
        off = p + 2;
    }
}

// What collector 2 takes from one SMBIOS table; every text empty when absent.
struct SmbiosIdentity {
    char uuid[33];
    int uuid_valid;
    char system_serial[100];
    char board_serial[100];
    char system_serial_read[100];
    char board_serial_read[100];
    char system_product[100];
    char board_product[100];
};

void fp2_parse_smbios(const std::uint8_t* table, std::size_t length, SmbiosIdentity& identity);

// "serial|part" of a type-17 memory device at `offset`; 1 when the module is
// installed and its serial usable, else 0 with the output empty.
constexpr std::size_t kDescriptorSize = 220;
int fp2_format_descriptor(const std::uint8_t* table, std::size_t length, std::size_t offset,
                          std::uint8_t structure_length, char* out, std::size_t capacity);

// The rest collector 2 reads from one walk over the table.
struct SmbiosScan {
    char descriptors[16][kDescriptorSize];
    int descriptor_count;
    char chassis[100]; // a usable normalised chassis serial, or empty
    char bios[240];    // "vendor|version|date", or empty
    char cpu[120];     // "processor id|serial", or empty
};
void fp2_scan_smbios(const std::uint8_t* table, std::size_t length, SmbiosScan& scan);

// The FADT's OEM text "oem|table|rev|creator|creator rev|revision"; 0 when
// the table is shorter than its 36-byte header.
constexpr std::size_t kAcpiHeaderSize = 36;
int acpi_oem_text(const std::uint8_t* table, std::size_t size, char* out, std::size_t capacity);

} // namespace bm::fp

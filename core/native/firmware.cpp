/*
 * Turns raw firmware tables into fixed-size texts for the fingerprint. smbios_structure_table
 * strips the raw-data header. fp2_parse_smbios then takes the UUID, serials and product names from
 * the first system (type 1) and baseboard (type 2) structures, while fp2_scan_smbios gathers
 * memory modules, chassis serial, BIOS and processor data in one smbios_walk pass. Serials pass
 * through normalise_serial and serial_usable, so an unusable serial leaves its field empty.
 * acpi_oem_text works separately on an ACPI table header.
 */
#include "firmware.hpp"

#include "shared.hpp"

#include <algorithm>
#include <cstring>

namespace bm::fp {

bool smbios_structure_table(const std::uint8_t* raw, std::size_t size, const std::uint8_t** table,
                            std::size_t* length) {
    // The length is the smaller of the bytes after the header and the declared table length at
    // offset 4. For example, 1000 bytes read with 500 declared gives 500, and with 2000 declared
    // gives 992.
    if (size < kSmbiosHeaderSize) return false;
    *table = raw + kSmbiosHeaderSize;
    *length = std::min<std::size_t>(size - kSmbiosHeaderSize, le32(raw + 4));
    return true;
}

namespace {

// Returns the offset of the first structure of `wanted`, or -1; `len_out` is written only on a
// match.
long first_of_type(const std::uint8_t* table, std::size_t length, std::uint8_t wanted, std::uint8_t* len_out) {
    long found = -1;
    smbios_walk(table, length, [&](std::size_t off, std::uint8_t type, std::uint8_t len) {
        if (type != wanted) return true;
        found = static_cast<long>(off);
        *len_out = len;
        return false;
    });
    return found;
}

// Serial number string at `field`: normalised with N = 159, kept only when usable.
void read_serial(const std::uint8_t* table, std::size_t length, std::size_t off, std::uint8_t len, std::size_t field,
                 char* normalised_out, char* as_read_out) {
    char read[160];
    // Both outputs are written only when the normalised serial is usable, each cut to 99 chars;
    // otherwise they keep their zeroed contents.
    smbios_get_string(table, length, off, len, table[off + field], read, sizeof read);
    char normalised[160];
    normalise_serial(read, 159, normalised, sizeof normalised);
    if (!serial_usable(normalised)) return;
    bounded_copy(normalised, 99, normalised_out, 100);
    bounded_copy(read, 99, as_read_out, 100);
}

} // namespace

void fp2_parse_smbios(const std::uint8_t* table, std::size_t length, SmbiosIdentity& id) {
    // Zeroed first, so any structure that is absent or too short leaves its fields empty and
    // uuid_valid 0.
    std::memset(&id, 0, sizeof id);
    if (length < 4) return;
    std::uint8_t len = 0;
    long off = first_of_type(table, length, 1, &len);
    // Length 25 covers the UUID at offsets 8–23. An all-zero or all-0xFF UUID is treated as unset
    // and left empty.
    if (off >= 0 && len >= 25) {
        const std::uint8_t* uuid = table + off + 8;
        const bool zeros = std::all_of(uuid, uuid + 16, [](std::uint8_t b) { return b == 0x00; });
        const bool ones = std::all_of(uuid, uuid + 16, [](std::uint8_t b) { return b == 0xFF; });
        id.uuid_valid = !zeros && !ones;
        if (id.uuid_valid) hex_lower(uuid, 16, id.uuid);
        read_serial(table, length, static_cast<std::size_t>(off), len, 7, id.system_serial, id.system_serial_read);
        smbios_get_string(table, length, static_cast<std::size_t>(off), len, table[off + 5], id.system_product,
                          sizeof id.system_product);
    }
    off = first_of_type(table, length, 2, &len);
    // Baseboard: the serial string index sits at offset 7 and the product at 5, hence length 8.
    if (off >= 0 && len >= 8) {
        read_serial(table, length, static_cast<std::size_t>(off), len, 7, id.board_serial, id.board_serial_read);
        smbios_get_string(table, length, static_cast<std::size_t>(off), len, table[off + 5], id.board_product,
                          sizeof id.board_product);
    }
}

int fp2_format_descriptor(const std::uint8_t* table, std::size_t length, std::size_t off, std::uint8_t len, char* out,
                          std::size_t capacity) {
    if (capacity > 0) out[0] = '\0';
    // Needs length 27 to read the part-number index at 26. A size word of zero at offset 12 means
    // no module is installed, so the result is 0.
    if (len < 27 || off + len > length || le16(table + off + 12) == 0) return 0;
    char serial[100], part[100], serial_n[100], part_n[100];
    smbios_get_string(table, length, off, len, table[off + 24], serial, sizeof serial);
    smbios_get_string(table, length, off, len, table[off + 26], part, sizeof part);
    normalise_serial(serial, 99, serial_n, sizeof serial_n);
    // Only the serial must be usable; the part text is kept as normalised even when empty.
    if (!serial_usable(serial_n)) return 0;
    normalise_serial(part, 99, part_n, sizeof part_n);
    fp_snprintf(out, capacity, "%s|%s", serial_n, part_n);
    return 1;
}

void fp2_scan_smbios(const std::uint8_t* table, std::size_t length, SmbiosScan& scan) {
    std::memset(&scan, 0, sizeof scan);
    bool bios_seen = false, cpu_seen = false;
    // The visitor always returns true, so every structure is visited. Chassis keeps trying each
    // type 3 until one yields a usable serial, while BIOS and processor take only the first
    // structure of their type.
    smbios_walk(table, length, [&](std::size_t off, std::uint8_t type, std::uint8_t len) {
        char a[100], b[100], c[40];
        switch (type) {
        case 17:
            // The 17th and later valid modules are ignored.
            if (scan.descriptor_count < 16 &&
                fp2_format_descriptor(table, length, off, len, scan.descriptors[scan.descriptor_count],
                                      kDescriptorSize))
                ++scan.descriptor_count;
            break;
        case 3:
            if (!scan.chassis[0] && len >= 9) {
                smbios_get_string(table, length, off, len, table[off + 7], a, sizeof a);
                normalise_serial(a, 99, b, sizeof b);
                if (serial_usable(b)) bounded_copy(b, 99, scan.chassis, sizeof scan.chassis);
            }
            break;
        case 0:
            if (!bios_seen && len >= 9) {
                bios_seen = true;
                smbios_get_string(table, length, off, len, table[off + 4], a, sizeof a);
                smbios_get_string(table, length, off, len, table[off + 5], b, sizeof b);
                smbios_get_string(table, length, off, len, table[off + 8], c, sizeof c);
                fp_snprintf(scan.bios, sizeof scan.bios, "%s|%s|%s", a, b, c);
            }
            break;
        case 4:
            if (!cpu_seen && len >= 16) {
                cpu_seen = true;
                char id[17];
                // The 8-byte processor ID at offset 8 becomes 16 hex digits. The serial at offset
                // 32 is read only when length is at least 35, and a placeholder is blanked.
                hex_lower(table + off + 8, 8, id);
                b[0] = '\0';
                if (len >= 35) {
                    smbios_get_string(table, length, off, len, table[off + 32], a, sizeof a);
                    normalise_serial(a, 99, b, sizeof b);
                    if (fp2_is_placeholder(b)) b[0] = '\0';
                }
                fp_snprintf(scan.cpu, sizeof scan.cpu, "%s|%s", id, b);
            }
            break;
        default: break;
        }
        return true;
    });
}

// Fields come from the standard ACPI header: OEM ID at 10–15, OEM table ID at 16–23, OEM revision
// at 24, creator ID bytes 28–31, creator revision at 32, revision at 8. Non-printable bytes become
// '_', and the output is capped at 100 bytes whatever `capacity` is.
int acpi_oem_text(const std::uint8_t* table, std::size_t size, char* out, std::size_t capacity) {
    if (capacity > 0) out[0] = '\0';
    if (size < kAcpiHeaderSize) return 0;
    auto printable = [](const std::uint8_t* from, std::size_t n, char* to) {
        for (std::size_t i = 0; i < n; ++i)
            to[i] = (from[i] < 0x20 || from[i] > 0x7E) ? '_' : static_cast<char>(from[i]);
        to[n] = '\0';
    };
    char oem[7], oem_table[9];
    printable(table + 10, 6, oem);
    printable(table + 16, 8, oem_table);
    fp_snprintf(out, std::min<std::size_t>(capacity, 100), "%s|%s|%08x|%02x%02x%02x%02x|%08x|%u", oem, oem_table,
                le32(table + 24), table[28], table[29], table[30], table[31], le32(table + 32), table[8]);
    return 1;
}

} // namespace bm::fp

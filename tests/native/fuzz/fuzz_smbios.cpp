// Fuzz target: an SMBIOS raw read (header and structure table) through every
// routine that walks it, and the same bytes as an ACPI table.

#include "firmware.hpp"
#include "shared.hpp"

#include <cstddef>
#include <cstdint>
#include <initializer_list>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace bm::fp;
    const std::uint8_t* table = nullptr;
    std::size_t length = 0;
    if (smbios_structure_table(data, size, &table, &length)) {
        for (std::uint8_t type : {0, 1, 2, 3, 4, 17, 127}) {
            std::uint8_t len = 0;
            const long off = smbios_find_structure(table, length, type, &len);
            if (off < 0) continue;
            char text[160];
            for (unsigned n = 0; n < 6; ++n)
                smbios_get_string(table, length, static_cast<std::size_t>(off), len, n, text, sizeof text);
            char descriptor[kDescriptorSize];
            fp2_format_descriptor(table, length, static_cast<std::size_t>(off), len, descriptor, sizeof descriptor);
        }
        SmbiosIdentity identity;
        fp2_parse_smbios(table, length, identity);
        SmbiosScan scan;
        fp2_scan_smbios(table, length, scan);
    }
    char oem[100];
    acpi_oem_text(data, size, oem, sizeof oem);
    return 0;
}

// Fuzz target: the storage pages (device descriptor, device-id page) and the
// SCSI VPD pages they are made from.

#include "shared.hpp"
#include "storage.hpp"

#include <cstddef>
#include <cstdint>
#include <initializer_list>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace bm::fp;
    classify_storage_device(data, size);
    fp2_drive_skipped(data, size);
    char text[160];
    for (std::size_t field : {12, 16, 20, 24})
        descriptor_text(data, size, field, 159, text, sizeof text);
    DeviceIdText ids;
    device_id_text(data, size, ids);
    const auto identifiers = identifiers_from_vpd83(data, size);
    const auto page = encode_device_id_page(identifiers);
    device_id_text(page.data(), page.size(), ids);
    serial_from_vpd80(data, size);
    return 0;
}

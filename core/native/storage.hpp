#pragma once
// The two storage pages of a physical drive, in the layout the Windows
// storage property queries return:
//   device descriptor (40-byte header): Version u32, Size u32, DeviceType u8,
//     DeviceTypeModifier u8, RemovableMedia u8, CommandQueueing u8,
//     VendorIdOffset u32 @12, ProductIdOffset u32 @16, ProductRevisionOffset
//     u32 @20, SerialNumberOffset u32 @24, BusType u32 @28, RawPropertiesLength
//     u32 @32, then the NUL-terminated texts the offsets point at;
//   device-id page (12-byte header): Version u32, Size u32, NumberOfIdentifiers
//     u32, then identifiers with a 16-byte header: CodeSet u32, Type u32,
//     IdentifierSize u16, NextOffset u16, Association u32, then the bytes.
// Decoders read only within the number of bytes the query returned. The
// encoders let a system without these queries hand over the same pages.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bm::fp {

constexpr std::size_t kDeviceDescriptorHeader = 40;
constexpr std::size_t kDeviceIdHeader = 12;
constexpr std::size_t kIdentifierHeader = 16;

enum BusType : std::uint32_t {
    kBusUnknown = 0,
    kBusScsi = 1,
    kBusAtapi = 2,
    kBusAta = 3,
    kBusRaid = 8,
    kBusUsb = 7,
    kBusIscsi = 9,
    kBusSas = 10,
    kBusSata = 11,
    kBusSd = 12,
    kBusMmc = 13,
    kBusVirtual = 14,
    kBusFileBackedVirtual = 15,
    kBusSpaces = 16,
    kBusNvme = 17,
};

// Collector 1's class of a drive that does not count: "usb_sd", "iscsi",
// "virtual", "removable", "other_bus"; nullptr when the drive counts.
const char* classify_storage_device(const std::uint8_t* descriptor, std::size_t valid);

// Collector 2 passes over removable drives and those on a USB, iSCSI, SD,
// MMC, virtual, file-backed virtual or storage-spaces bus.
bool fp2_drive_skipped(const std::uint8_t* descriptor, std::size_t valid);

// The text at the offset stored at `field` (12 vendor, 16 product, 24
// serial): at most `max_bytes`, up to its NUL, never past `valid`.
void descriptor_text(const std::uint8_t* descriptor, std::size_t valid, std::size_t field, std::size_t max_bytes,
                     char* dst, std::size_t size);

// The drive's identifier text from its device-id page: each of the first
// eight identifiers as text and ';', at most 598 bytes.
struct DeviceIdText {
    char text[600];
    bool has_vendor_id; // an ASCII or UTF-8 vendor-id identifier was seen
};
void device_id_text(const std::uint8_t* page, std::size_t size, DeviceIdText& out);

// What a system without the queries knows about a drive.
struct StorageFacts {
    std::uint32_t bus_type = kBusUnknown;
    bool removable = false;
    std::string vendor, product, serial;
};
std::vector<std::uint8_t> encode_device_descriptor(const StorageFacts& facts);

struct StorageIdentifier {
    std::uint32_t code_set = 0, type = 0, association = 0;
    std::vector<std::uint8_t> bytes;
};
std::vector<std::uint8_t> encode_device_id_page(const std::vector<StorageIdentifier>& identifiers);

// The designation descriptors of a SCSI VPD page 0x83 (the source of the
// Windows device-id page), at most 64.
std::vector<StorageIdentifier> identifiers_from_vpd83(const std::uint8_t* page, std::size_t size);
// The unit serial number of a SCSI VPD page 0x80.
std::string serial_from_vpd80(const std::uint8_t* page, std::size_t size);

} // namespace bm::fp

#pragma once
// The collectors' one seam to the system. Data that is the same bytes on every
// system (firmware tables, CPUID, storage pages, EDIDs, disk sectors) comes as
// bytes for the shared decoders; the rest comes as neutral records. Failures
// carry the Windows error code the collectors' reasons print; a value the
// system does not have reads as absent, which the collectors report with
// their own "not found" reasons. No member throws.

#include "partition.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace bm::fp {

namespace winerr {
constexpr std::uint32_t kFileNotFound = 2;
constexpr std::uint32_t kPathNotFound = 3;
constexpr std::uint32_t kAccessDenied = 5;
constexpr std::uint32_t kNotEnoughMemory = 8;
constexpr std::uint32_t kGenFailure = 31;
constexpr std::uint32_t kNotSupported = 50;
constexpr std::uint32_t kInvalidParameter = 87;
constexpr std::uint32_t kIoDevice = 1117;
constexpr std::uint32_t kNotFound = 1168;
} // namespace winerr

struct RawRead {
    std::uint32_t error = 0; // 0 when `bytes` holds what was read
    std::vector<std::uint8_t> bytes;
};

struct CpuidRegs {
    std::uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// One physical drive ("PhysicalDrive<n>").
struct Drive {
    std::uint32_t open_error = 0; // 2 or 3 when there is no such drive
    RawRead property_page;        // the device descriptor page
    RawRead device_id_page;       // the device-id page
};
struct DriveList {
    std::uint32_t error = 0; // listing failed: every drive fails to open with it
    std::vector<Drive> drives;
};

// The volume the system lives on and the disk under it.
struct SystemVolume {
    bool system_dir = true;    // the system folder is known
    std::uint32_t error = 0;   // the volume cannot be opened
    bool is_partition = false; // false: a whole-disk filesystem
    bool single_disk = true;   // false: the volume spans several disks
    std::uint64_t start_lba = 0, length_lba = 0;
    std::uint32_t sector_size = 512;
    std::uint32_t disk_error = 0; // the disk cannot be opened
    DiskReader read;              // reads the disk when disk_error is 0
    // When the disk cannot be opened: what the system's own records say of
    // its table and of this volume's entry (style kNone when they say nothing).
    PartitionTable recorded;
};

struct DisplayAdapter {
    std::string device_id; // "PCI\VEN_xxxx&DEV_xxxx&SUBSYS_xxxxxxxx&REV_xx"
    std::string name;
};

struct NetAdapter {
    std::uint32_t if_type = 0; // 6 Ethernet, 71 IEEE 802.11, 24 loopback, 1 other
    std::vector<std::uint8_t> address;
    std::string description;
    bool has_description = true;
    std::string network_address; // an address override, empty when none
};
struct AdapterList {
    std::uint32_t error = 0;
    std::vector<NetAdapter> adapters;
};

struct Bluetooth {
    enum Status { kOk, kNoStack, kNoApi, kNoRadio, kInfoFailed } status = kNoStack;
    std::uint64_t address = 0;
};

struct Nvml {
    enum Status { kOk, kNoLibrary, kNoApi, kInitFailed } status = kNoLibrary;
    std::vector<std::string> uuids; // one per device, empty when unreadable
};

struct Displays {
    std::uint32_t error = 0;                      // the display list cannot be read
    std::vector<std::vector<std::uint8_t>> edids; // one per monitor instance, as stored
};

struct Tpm {
    enum Status { kPresent, kNotFound, kFailed, kNoService, kNoApi } status = kNotFound;
    std::uint32_t version = 0; // 1 or 2 when present
    std::uint32_t result = 0;  // the failure code when kFailed
};

// A value of the system's installation record.
struct KeyedText {
    bool key = true; // the place holding the value opened
    std::string text;
};
struct KeyedNumber {
    bool key = true;
    std::uint64_t value = 0; // 0 when absent
};
struct InstallIds {
    std::string sqm, sus, hwprof, prodid; // empty when the system has none
    KeyedText machine_guid;
    KeyedNumber install_date; // seconds since 1970
    KeyedNumber install_time; // 100 ns units since 1601
    bool system_dir = true;
    std::uint32_t volume_error = 0;
    std::uint32_t volume_serial = 0;
};

struct ModelNames {
    std::string system_product, board_product; // empty when unreadable
};

// The firmware table's plain strings as the system shows them apart from the
// table, to readers the table itself is refused to; each empty when the
// system shows none or refuses it too. No identifier (UUID, serial) is here.
struct FirmwareStrings {
    std::string bios_vendor, bios_version, bios_date;
    std::string system_product;
    std::string board_vendor, board_product;
};

class Source {
  public:
    virtual ~Source() = default;
    virtual RawRead smbios_table() = 0;             // with its 8-byte raw-data header
    virtual RawRead smbios_table_second() = 0;      // the same table through a second interface
    virtual FirmwareStrings firmware_strings() = 0; // asked only when smbios_table failed
    virtual RawRead acpi_table(const char signature[4]) = 0;
    virtual CpuidRegs cpuid(std::uint32_t leaf) = 0;
    virtual ModelNames model_names() = 0;
    virtual DriveList drives() = 0;
    virtual SystemVolume system_volume() = 0;
    virtual std::vector<DisplayAdapter> display_adapters() = 0;
    virtual AdapterList adapters() = 0;
    virtual Bluetooth bluetooth() = 0;
    virtual Nvml nvml() = 0;
    virtual Displays displays() = 0;
    virtual Tpm tpm() = 0;
    virtual InstallIds install_ids() = 0;
    virtual std::uint64_t tick_ms() = 0;  // milliseconds since an arbitrary start
    virtual std::uint64_t clock_ms() = 0; // milliseconds since 1970
};

// Tests: asked with the full path before each file is opened; an errno
// value fails that open as the system would (tests run as root, where
// permissions refuse nothing). 0 lets it open.
using OpenFault = std::function<int(const std::string& path)>;

// The system's own source: reads from `root` ("/" in production; a fake
// sysroot in tests). `live_devices` also asks device interfaces that live
// outside the file tree (the Bluetooth socket, the NVIDIA library).
std::unique_ptr<Source> make_system_source(std::string root = "/", bool live_devices = true, OpenFault fault = {});

} // namespace bm::fp

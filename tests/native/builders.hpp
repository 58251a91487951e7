/*
 * Test helpers that build the byte inputs the fingerprint collectors decode, plus a fake `Source`
 * that returns fixed answers. `SmbiosBuilder` appends structures one by one, each with its string
 * set, and `raw()` wraps the finished table in an 8-byte header. `EdidBuilder`, `property_page`
 * and `sata_drive` produce display and storage pages, the last two through the storage encoders.
 * `FakeSource` starts as one consistent PC whose fields tests change before a collection; each
 * override returns its field. `hash1` and `hash2` recompute the collectors' hashes so tests can
 * state expected values.
 */
#pragma once
// Builders of the byte inputs the collectors decode (SMBIOS tables, EDIDs,
// storage pages) and a source whose every answer a test sets.

#include "collectors.hpp"
#include "storage.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace bm::fp::test {

using Bytes = std::vector<std::uint8_t>;

// An SMBIOS structure table; `raw()` puts the 8-byte raw-data header first.
class SmbiosBuilder {
  public:
    // `fields`: the formatted bytes after the 4-byte header; `strings` the set.
    SmbiosBuilder& add(std::uint8_t type, Bytes fields, const std::vector<std::string>& strings) {
        // Header: the type, then the formatted length (4 header bytes plus `fields`), then a
        // 16-bit handle, low byte first. Handles count up from 0 for each structure added.
        table_.push_back(type);
        table_.push_back(static_cast<std::uint8_t>(4 + fields.size()));
        table_.push_back(static_cast<std::uint8_t>(handle_));
        table_.push_back(static_cast<std::uint8_t>(handle_++ >> 8));
        table_.insert(table_.end(), fields.begin(), fields.end());
        // Every string ends in a zero and the set ends with one more zero. An empty set is written
        // as two zeros, e.g. {"A"} gives 'A',0,0 and {} gives 0,0.
        for (const auto& s : strings) {
            table_.insert(table_.end(), s.begin(), s.end());
            table_.push_back(0);
        }
        if (strings.empty()) table_.push_back(0);
        table_.push_back(0);
        return *this;
    }
    // Type 1: strings manufacturer 1, product 2, serial 3 (0 when empty).
    SmbiosBuilder& system(const std::array<std::uint8_t, 16>& uuid, const std::string& product,
                          const std::string& serial) {
        // 21 bytes after the header. String 1 is always "Maker", so `push` numbers the next
        // strings from 2. An empty product shifts the serial down to 2, and an empty serial leaves
        // index 0. The UUID fills f[4..19].
        Bytes f(21, 0);
        std::vector<std::string> strings{"Maker"};
        f[0] = 1;
        f[1] = push(strings, product);
        f[3] = push(strings, serial);
        std::copy(uuid.begin(), uuid.end(), f.begin() + 4);
        return add(1, f, strings);
    }
    // Type 2: manufacturer 4, product 5, serial 7.
    SmbiosBuilder& board(const std::string& maker, const std::string& product, const std::string& serial) {
        // f[2] stays 0, so no version string is referenced.
        Bytes f(4, 0);
        std::vector<std::string> strings;
        f[0] = push(strings, maker);
        f[1] = push(strings, product);
        f[3] = push(strings, serial);
        return add(2, f, strings);
    }
    SmbiosBuilder& chassis(const std::string& serial) {
        Bytes f(5, 0);
        std::vector<std::string> strings;
        // Byte f[1] is fixed at 3; the serial's string index is at f[3].
        f[1] = 3;
        f[3] = push(strings, serial);
        return add(3, f, strings);
    }
    SmbiosBuilder& bios(const std::string& vendor, const std::string& version, const std::string& date) {
        Bytes f(14, 0);
        std::vector<std::string> strings;
        f[0] = push(strings, vendor);
        f[1] = push(strings, version);
        f[4] = push(strings, date);
        return add(0, f, strings);
    }
    // Type 4 of `length` bytes; the serial string only fits from 35 bytes.
    SmbiosBuilder& processor(const std::array<std::uint8_t, 8>& id, const std::string& serial, std::uint8_t length) {
        // `f` holds `length - 4` bytes. The 8 id bytes go to f[4..11], and the serial index at
        // f[28] is written only for lengths of 35 and up.
        Bytes f(length - 4, 0);
        std::vector<std::string> strings;
        for (std::size_t i = 0; i < id.size(); ++i)
            f[4 + i] = id[i];
        if (length >= 35) f[28] = push(strings, serial);
        return add(4, f, strings);
    }
    SmbiosBuilder& memory(std::uint16_t size_mb, const std::string& serial, const std::string& part) {
        Bytes f(23, 0);
        std::vector<std::string> strings;
        // The size is stored little-endian at f[8..9], e.g. 8192 gives 00 20.
        f[8] = static_cast<std::uint8_t>(size_mb);
        f[9] = static_cast<std::uint8_t>(size_mb >> 8);
        f[20] = push(strings, serial);
        f[22] = push(strings, part);
        return add(17, f, strings);
    }
    // A type-127 structure with no fields and an empty string set closes the table.
    SmbiosBuilder& end() { return add(127, {}, {}); }

    const Bytes& table() const { return table_; }
    // Bytes 4–7 carry the table length, low byte first; e.g. a 300-byte table gives 2C 01 00 00.
    Bytes raw() const {
        Bytes out(8 + table_.size(), 0);
        out[1] = 3;
        out[2] = 4;
        const auto n = static_cast<std::uint32_t>(table_.size());
        for (int i = 0; i < 4; ++i)
            out[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
        std::copy(table_.begin(), table_.end(), out.begin() + 8);
        return out;
    }

  private:
    // Returns the string's 1-based index in the set, or 0 for an empty string, which is then not
    // added.
    static std::uint8_t push(std::vector<std::string>& strings, const std::string& s) {
        if (s.empty()) return 0;
        strings.push_back(s);
        return static_cast<std::uint8_t>(strings.size());
    }
    Bytes table_;
    unsigned handle_ = 0;
};

// The bytes count up from `first`, wrapping past 255.
inline std::array<std::uint8_t, 16> uuid_bytes(std::uint8_t first) {
    std::array<std::uint8_t, 16> u{};
    for (int i = 0; i < 16; ++i)
        u[i] = static_cast<std::uint8_t>(first + i);
    return u;
}

// A 128-byte EDID base block.
struct EdidBuilder {
    std::string pnp = "DEL";
    std::uint16_t product = 0xA0B1;
    std::uint32_t serial = 0;
    std::string descriptor_serial; // empty: no serial-number descriptor
    std::uint8_t week = 12, year = 30;

    Bytes bytes() const {
        Bytes e(128, 0);
        const std::uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
        std::memcpy(e.data(), header, 8);
        // Each of the three letters minus 0x40 ('A' is 1) fills 5 bits, stored high byte first.
        // For "DEL", 4<<10 | 5<<5 | 12 = 0x10AC gives bytes 10 AC. The product and serial numbers
        // follow low byte first.
        const unsigned id = ((pnp[0] - 0x40) & 0x1F) << 10 | ((pnp[1] - 0x40) & 0x1F) << 5 | ((pnp[2] - 0x40) & 0x1F);
        e[8] = static_cast<std::uint8_t>(id >> 8);
        e[9] = static_cast<std::uint8_t>(id);
        e[10] = static_cast<std::uint8_t>(product);
        e[11] = static_cast<std::uint8_t>(product >> 8);
        for (int i = 0; i < 4; ++i)
            e[12 + i] = static_cast<std::uint8_t>(serial >> (8 * i));
        e[16] = week;
        e[17] = year;
        // Block 1: a monitor name descriptor, so the serial one is not first.
        e[54 + 3] = 0xFC;
        std::memcpy(e.data() + 54 + 5, "Monitor\n     ", 13);
        if (!descriptor_serial.empty()) {
            e[72 + 3] = 0xFF;
            // Text is cut to 13 characters; a shorter text gets a newline and then spaces, e.g.
            // "AB" becomes "AB\n" followed by 10 spaces.
            std::string text = descriptor_serial.substr(0, 13);
            if (text.size() < 13) text += "\n";
            while (text.size() < 13)
                text += ' ';
            std::memcpy(e.data() + 72 + 5, text.data(), 13);
        }
        return e;
    }
};

inline Bytes property_page(std::uint32_t bus, const std::string& vendor, const std::string& product,
                           const std::string& serial, bool removable = false) {
    StorageFacts f;
    f.bus_type = bus;
    f.vendor = vendor;
    f.product = product;
    f.serial = serial;
    f.removable = removable;
    return encode_device_descriptor(f);
}

// Without `vendor_id_text` the device-ID page read fails with `kNotSupported`; otherwise it holds
// one descriptor carrying that text.
inline Drive sata_drive(const std::string& vendor, const std::string& product, const std::string& serial,
                        const std::string& vendor_id_text = "") {
    Drive d;
    d.property_page.bytes = property_page(kBusSata, vendor, product, serial);
    if (vendor_id_text.empty()) {
        d.device_id_page.error = winerr::kNotSupported;
    } else {
        d.device_id_page.bytes =
            encode_device_id_page({{2, 1, 0, Bytes(vendor_id_text.begin(), vendor_id_text.end())}});
    }
    return d;
}

inline NetAdapter ethernet(std::vector<std::uint8_t> mac, const std::string& description, std::uint32_t type = 6) {
    NetAdapter a;
    a.if_type = type;
    a.address = std::move(mac);
    a.description = description;
    return a;
}

// Every answer is a field; the defaults are a consistent, fully readable PC.
struct FakeSource : Source {
    RawRead smbios, smbios_second, facp;
    // Leaves 0 and 1 sit at indexes 0 and 1, and 0x80000000–0x80000004 at indexes 4–8, as `cpuid`
    // maps them.
    std::array<CpuidRegs, 9> leaves{}; // 0, 1, then 0x80000000 to 0x80000004
    ModelNames models{"Model 7080", "0XYZ12"};
    FirmwareStrings strings{.bios_vendor = "BIOSCO",
                            .bios_version = "1.2.3",
                            .bios_date = "01/02/2024",
                            .system_product = "Model 7080",
                            .board_vendor = "Boards Inc",
                            .board_product = "0XYZ12"};
    DriveList drive_list;
    SystemVolume volume;
    std::vector<DisplayAdapter> gpus;
    AdapterList nets;
    Bluetooth bt;
    Nvml nv;
    Displays disp;
    Tpm tpm_answer;
    InstallIds ids;
    // `tick_ms` starts at 1000 and stays there while `tick_step` is 0; `clock_ms` always returns
    // `clock`.
    std::uint64_t tick = 1000, tick_step = 0, clock = 1700000000123;

    FakeSource() {
        smbios.bytes = SmbiosBuilder()
                           .bios("BIOSCO", "1.2.3", "01/02/2024")
                           .system(uuid_bytes(0x10), "Model 7080", "SYS-SERIAL-1")
                           .board("Boards Inc", "0XYZ12", "BRD-42")
                           .chassis("CH-7")
                           .processor({1, 2, 3, 4, 5, 6, 7, 8}, "", 35)
                           .memory(8192, "M1SERIAL", "PART-A")
                           .memory(8192, "M2SERIAL", "PART-A")
                           .end()
                           .raw();
        // The second table read returns the same bytes as the first.
        smbios_second = smbios;
        // A 116-byte table starting with "FACP", with the 6-character OEM id and 8-character table
        // id from offset 10.
        facp.bytes = Bytes(116, 0);
        std::memcpy(facp.bytes.data(), "FACP", 4);
        std::memcpy(facp.bytes.data() + 10, "OEMID1TABLEID1", 14);
        set_cpu("GenuineIntel", 0x000906EA, "Intel(R) Core(TM) i7 CPU");
        drive_list.drives.push_back(sata_drive("ATA", "Disk One", "wd-123", "ATA     Disk One  WD-123"));
        gpus.push_back({"PCI\\VEN_10DE&DEV_2484&SUBSYS_146710DE&REV_A1", "NVIDIA GeForce RTX 3070"});
        nets.adapters.push_back(ethernet({0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, "Intel(R) Ethernet I219-V"));
        bt.status = Bluetooth::kOk;
        bt.address = 0x001a7dda7113ull;
        nv.status = Nvml::kOk;
        nv.uuids = {"GPU-1234abcd"};
        disp.edids.push_back(EdidBuilder{"DEL", 0xA0B1, 12345, "", 12, 30}.bytes());
        tpm_answer.status = Tpm::kPresent;
        tpm_answer.version = 2;
        ids.sqm = "{SQM-ID}";
        ids.sus = "sus-id";
        ids.hwprof = "{hw-profile}";
        ids.prodid = "00330-80000-00000-AA123";
        ids.machine_guid.text = "6b1c3f0a-1234-4cde-9abc-0123456789ab";
        ids.install_date.value = 1690000000;
        ids.install_time.value = 133340000000000000ull;
        ids.volume_serial = 0x1a2b3c4d;
        volume.is_partition = false;
    }

    // `vendor` must have at least 12 characters; they go into ebx, edx and ecx in that order, with
    // leaf 0's eax set to 1. Leaf 0x80000000's eax is 0x80000004 when a brand is given and
    // 0x80000001 otherwise, which leaves the brand leaves out of range. The brand is zero-padded
    // to 48 bytes, 16 per leaf from 0x80000002.
    void set_cpu(const std::string& vendor, std::uint32_t signature, const std::string& brand) {
        char v[12];
        std::memcpy(v, vendor.data(), 12);
        leaves[0] = {1, 0, 0, 0};
        std::memcpy(&leaves[0].ebx, v, 4);
        std::memcpy(&leaves[0].edx, v + 4, 4);
        std::memcpy(&leaves[0].ecx, v + 8, 4);
        leaves[1].eax = signature;
        leaves[4].eax = brand.empty() ? 0x80000001 : 0x80000004;
        char b[48] = {};
        std::memcpy(b, brand.data(), std::min<std::size_t>(brand.size(), 48));
        for (int leaf = 0; leaf < 3; ++leaf)
            std::memcpy(&leaves[6 + leaf], b + 16 * leaf, 16);
    }

    RawRead smbios_table() override { return smbios; }
    RawRead smbios_table_second() override { return smbios_second; }
    FirmwareStrings firmware_strings() override { return strings; }
    RawRead acpi_table(const char*) override { return facp; }
    // Any leaf not stored returns all-zero registers.
    CpuidRegs cpuid(std::uint32_t leaf) override {
        if (leaf < 2) return leaves[leaf];
        if (leaf >= 0x80000000 && leaf <= 0x80000004) return leaves[4 + (leaf - 0x80000000)];
        return {};
    }
    ModelNames model_names() override { return models; }
    DriveList drives() override { return drive_list; }
    SystemVolume system_volume() override { return volume; }
    std::vector<DisplayAdapter> display_adapters() override { return gpus; }
    AdapterList adapters() override { return nets; }
    Bluetooth bluetooth() override { return bt; }
    Nvml nvml() override { return nv; }
    Displays displays() override { return disp; }
    Tpm tpm() override { return tpm_answer; }
    InstallIds install_ids() override { return ids; }
    // Returns the current tick, then advances it; with `tick_step` 5 the calls return 1000, 1005,
    // 1010 and so on.
    std::uint64_t tick_ms() override {
        const auto t = tick;
        tick += tick_step;
        return t;
    }
    std::uint64_t clock_ms() override { return clock; }
};

// The hash a reader can check with: printf 'PREFIXNAME|VALUE' | sha256sum | cut -c1-32
inline std::string hash1(const std::string& name, const std::string& value) {
    char slot[kHashSize];
    prefixed_hash(kFp1Prefix, name.c_str(), value.c_str(), slot);
    return slot;
}
inline std::string hash2(const std::string& name, const std::string& value) {
    char slot[kHashSize];
    fp2_hash_value(name.c_str(), value.c_str(), slot);
    return slot;
}

// Runs a shell command of the test's own making; its standard output.
inline std::string run_command(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    ::pclose(p);
    return out;
}

// A GUID as sfdisk prints it, in the collectors' form: no dashes, lower case.
inline std::string plain_guid(std::string text) {
    // E.g. "ABCD-12EF" becomes "abcd12ef".
    text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

} // namespace bm::fp::test

// The collectors' Linux source. Everything is read below a root folder ("/"
// in production, a fake sysroot in tests):
//   SMBIOS        sys/firmware/dmi/tables/{smbios_entry_point,DMI}; the second
//                 read joins sys/firmware/dmi/entries/*/raw
//   its strings   sys/class/dmi/id/{bios_*,product_name,board_vendor,board_name}
//   ACPI          sys/firmware/acpi/tables/<signature>
//   model names   sys/class/dmi/id/{product_name,board_name}
//   drives        sys/block/* with a device (no loop, zram, dm, md, optical),
//                 vendor/model/serial, vpd_pg80/vpd_pg83, udev data
//   system volume proc/self/mountinfo, sys/dev/block, sys/class/block, then
//                 the disk's first sectors from dev/<disk>, opened read-only
//                 and non-blocking, never a removable or optical one
//   adapters      sys/class/net/*, udev data; overrides: addr_assign_type 3
//   display       sys/bus/pci/devices/* of class 0x03, sys/class/drm/*/edid
//   TPM           sys/class/tpm/tpm*/tpm_version_major
//   installation  etc/machine-id; the root's birth time (statx); statvfs fsid
// Root-only files fail with "access denied" like any other read; nothing here
// asks for more rights. Refused the raw disk, the system disk's table
// identifiers come from udev's records (run/udev/data/b<major>:<minor>),
// which are world-readable. Windows values with no Linux meaning stay empty.

#include "platform/source.hpp"
#include "storage.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <memory>
#include <new>
#include <optional>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace bm::fp {

namespace {

constexpr std::size_t kMaxListing = 4096;

std::uint32_t windows_error(int e) {
    switch (e) {
    case 0: return 0;
    case ENOENT: return winerr::kFileNotFound;
    case ENOTDIR: return winerr::kPathNotFound;
    case EACCES:
    case EPERM: return winerr::kAccessDenied;
    case ENOMEM: return winerr::kNotEnoughMemory;
    case EINVAL: return winerr::kInvalidParameter;
    case EIO: return winerr::kIoDevice;
    case EOPNOTSUPP:
    case ENOTTY:
    case ENXIO:
    case ENODEV: return winerr::kNotSupported;
    case EMFILE:
    case ENFILE: return 4; // too many open files
    case EBUSY: return 170;
    default: return winerr::kGenFailure;
    }
}

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Digits compare by value, so "sdb" < "sdaa" is not asked and "nvme2" < "nvme10".
bool natural_less(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
            std::size_t ie = i, je = j;
            while (ie < a.size() && std::isdigit(static_cast<unsigned char>(a[ie])))
                ++ie;
            while (je < b.size() && std::isdigit(static_cast<unsigned char>(b[je])))
                ++je;
            const std::string na = a.substr(i, ie - i), nb = b.substr(j, je - j);
            const std::size_t za = na.find_first_not_of('0'), zb = nb.find_first_not_of('0');
            const std::string va = za == std::string::npos ? "" : na.substr(za);
            const std::string vb = zb == std::string::npos ? "" : nb.substr(zb);
            if (va.size() != vb.size()) return va.size() < vb.size();
            if (va != vb) return va < vb;
            i = ie;
            j = je;
            continue;
        }
        if (a[i] != b[j]) return a[i] < b[j];
        ++i;
        ++j;
    }
    return a.size() - i < b.size() - j;
}

struct Listing {
    std::uint32_t error = 0;
    std::vector<std::string> names; // natural order, without "." and ".."
};

Listing list_dir(const std::string& path) {
    Listing out;
    DIR* dir = ::opendir(path.c_str());
    if (!dir) {
        out.error = windows_error(errno);
        return out;
    }
    while (const dirent* e = ::readdir(dir)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        if (out.names.size() >= kMaxListing) break;
        out.names.emplace_back(e->d_name);
    }
    ::closedir(dir);
    std::sort(out.names.begin(), out.names.end(), natural_less);
    return out;
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

std::string link_basename(const std::string& path) {
    char target[4096];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) return {};
    target[n] = '\0';
    const char* slash = std::strrchr(target, '/');
    return slash ? slash + 1 : target;
}

std::string real_path(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return {};
    std::string out(resolved);
    std::free(resolved);
    return out;
}

// "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee" as the 16 bytes firmware and
// partition tables store: the first three groups little-endian.
bool parse_mixed_endian_guid(const std::string& text, std::uint8_t out[16]) {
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

class LinuxSource final : public Source {
  public:
    LinuxSource(std::string root, bool live, OpenFault fault)
        : root_(std::move(root)), live_(live), fault_(std::move(fault)) {
        while (root_.size() > 1 && root_.back() == '/')
            root_.pop_back();
        if (root_ == "/") root_.clear();
    }

    RawRead smbios_table() override {
        return guarded<RawRead>([&] {
            RawRead dmi = read_bytes(at("/sys/firmware/dmi/tables/DMI"), kMaxTable + 1);
            if (!dmi.error) return with_header(std::move(dmi.bytes));
            return dmi;
        });
    }

    RawRead smbios_table_second() override {
        return guarded<RawRead>([&] {
            const std::string dir = at("/sys/firmware/dmi/entries");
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
                order.push_back({{type, std::strtol(end + 1, nullptr, 10)}, name});
            }
            std::sort(order.begin(), order.end());
            std::vector<std::uint8_t> table;
            for (const auto& [key, name] : order) {
                RawRead raw = read_bytes(dir + "/" + name + "/raw", 65536);
                if (raw.error) {
                    out.error = raw.error;
                    return out;
                }
                if (table.size() + raw.bytes.size() > kMaxTable) break;
                table.insert(table.end(), raw.bytes.begin(), raw.bytes.end());
            }
            if (table.empty()) {
                out.error = winerr::kFileNotFound;
                return out;
            }
            return with_header(std::move(table));
        });
    }

    RawRead acpi_table(const char signature[4]) override {
        return guarded<RawRead>(
            [&] { return read_bytes(at("/sys/firmware/acpi/tables/") + std::string(signature, 4), 4097); });
    }

    // The kernel's one-value files of the table's strings: these are
    // world-readable, unlike the table and the files of its UUID and serials.
    FirmwareStrings firmware_strings() override {
        return guarded<FirmwareStrings>([&] {
            const std::string dir = at("/sys/class/dmi/id/");
            return FirmwareStrings{.bios_vendor = text_or_empty(dir + "bios_vendor"),
                                   .bios_version = text_or_empty(dir + "bios_version"),
                                   .bios_date = text_or_empty(dir + "bios_date"),
                                   .system_product = text_or_empty(dir + "product_name"),
                                   .board_vendor = text_or_empty(dir + "board_vendor"),
                                   .board_product = text_or_empty(dir + "board_name")};
        });
    }

    CpuidRegs cpuid(std::uint32_t leaf) override {
        CpuidRegs r;
#if defined(__x86_64__) || defined(__i386__)
        if (__get_cpuid_max(leaf & 0x80000000u, nullptr) >= leaf) __cpuid_count(leaf, 0, r.eax, r.ebx, r.ecx, r.edx);
#else
        (void)leaf;
#endif
        return r;
    }

    ModelNames model_names() override {
        return guarded<ModelNames>([&] {
            return ModelNames{text_or_empty(at("/sys/class/dmi/id/product_name")),
                              text_or_empty(at("/sys/class/dmi/id/board_name"))};
        });
    }

    DriveList drives() override {
        return guarded<DriveList>([&] {
            DriveList out;
            Listing block = list_dir(at("/sys/block"));
            if (block.error) {
                out.error = block.error;
                return out;
            }
            for (const auto& name : block.names) {
                if (out.drives.size() >= 16) break;
                if (!is_physical_drive(name)) continue;
                out.drives.push_back(drive(name));
            }
            return out;
        });
    }

    SystemVolume system_volume() override {
        return guarded<SystemVolume>([&] { return find_system_volume(); });
    }

    std::vector<DisplayAdapter> display_adapters() override {
        return guarded<std::vector<DisplayAdapter>>([&] {
            std::vector<DisplayAdapter> out;
            const std::string dir = at("/sys/bus/pci/devices");
            for (const auto& addr : list_dir(dir).names) {
                if (out.size() >= 16) break;
                const std::string dev = dir + "/" + addr;
                if (!starts_with(text_or_empty(dev + "/class"), "0x03")) continue;
                const auto hex = [&](const char* file) -> unsigned long long {
                    return read_number(dev + "/" + file, 16).value_or(0);
                };
                char id[96];
                std::snprintf(id, sizeof id, "PCI\\VEN_%04llX&DEV_%04llX&SUBSYS_%04llX%04llX&REV_%02llX", hex("vendor"),
                              hex("device"), hex("subsystem_device"), hex("subsystem_vendor"), hex("revision"));
                out.push_back({id, udev_property(at("/run/udev/data/+pci:") + addr, "ID_MODEL_FROM_DATABASE")});
            }
            return out;
        });
    }

    AdapterList adapters() override {
        return guarded<AdapterList>([&] {
            AdapterList out;
            const std::string dir = at("/sys/class/net");
            Listing names = list_dir(dir);
            if (names.error) {
                out.error = names.error;
                return out;
            }
            for (const auto& name : names.names)
                out.adapters.push_back(adapter(dir + "/" + name, name));
            return out;
        });
    }

    Bluetooth bluetooth() override {
        return guarded<Bluetooth>([&] {
            Bluetooth out;
            Listing radios = list_dir(at("/sys/class/bluetooth"));
            if (radios.error) return out; // no Bluetooth support in this system
            const auto hci = std::find_if(radios.names.begin(), radios.names.end(),
                                          [](const std::string& n) { return starts_with(n, "hci"); });
            if (hci == radios.names.end()) {
                out.status = Bluetooth::kNoRadio;
                return out;
            }
            out.status = Bluetooth::kInfoFailed;
            if (live_) {
                if (auto address = radio_address(std::atoi(hci->c_str() + 3))) {
                    out.status = Bluetooth::kOk;
                    out.address = *address;
                }
            }
            return out;
        });
    }

    Nvml nvml() override {
        return guarded<Nvml>([&] { return live_ ? nvidia_uuids() : Nvml{}; });
    }

    Displays displays() override {
        return guarded<Displays>([&] {
            Displays out;
            const std::string dir = at("/sys/class/drm");
            Listing names = list_dir(dir);
            if (names.error) {
                out.error = names.error;
                return out;
            }
            for (const auto& name : names.names) {
                if (name.find('-') == std::string::npos) continue; // cards, not connectors
                RawRead edid = read_bytes(dir + "/" + name + "/edid", 513);
                if (edid.error || edid.bytes.empty()) continue;
                out.edids.push_back(std::move(edid.bytes));
            }
            return out;
        });
    }

    Tpm tpm() override {
        return guarded<Tpm>([&] {
            Tpm out;
            const std::string dir = at("/sys/class/tpm");
            Listing names = list_dir(dir);
            if (names.error == winerr::kFileNotFound) return out;
            if (names.error) {
                out.status = Tpm::kFailed;
                out.result = 0x80284001; // the TPM services' internal error
                return out;
            }
            for (const auto& name : names.names) {
                if (!starts_with(name, "tpm") || starts_with(name, "tpmrm")) continue;
                out.status = Tpm::kPresent;
                out.version =
                    static_cast<std::uint32_t>(read_number(dir + "/" + name + "/tpm_version_major").value_or(0));
                break;
            }
            return out;
        });
    }

    InstallIds install_ids() override {
        return guarded<InstallIds>([&] {
            InstallIds ids;
            const std::string etc = at("/etc");
            ids.machine_guid.key = exists(etc);
            ids.machine_guid.text = text_or_empty(etc + "/machine-id");
            const std::string root = root_.empty() ? "/" : root_;
            struct statx sx {};
            if (::statx(AT_FDCWD, root.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BTIME, &sx) != 0) {
                ids.install_date.key = ids.install_time.key = false;
            } else if ((sx.stx_mask & STATX_BTIME) && sx.stx_btime.tv_sec > 0) {
                const auto secs = static_cast<std::uint64_t>(sx.stx_btime.tv_sec);
                ids.install_date.value = secs;
                ids.install_time.value = secs * 10000000ull + sx.stx_btime.tv_nsec / 100 + 116444736000000000ull;
            }
            struct statvfs vfs {};
            if (::statvfs(root.c_str(), &vfs) != 0)
                ids.volume_error = windows_error(errno);
            else
                ids.volume_serial = static_cast<std::uint32_t>(vfs.f_fsid & 0xFFFFFFFFu);
            return ids;
        });
    }

    std::uint64_t tick_ms() override { return now_ms(CLOCK_MONOTONIC); }
    std::uint64_t clock_ms() override { return now_ms(CLOCK_REALTIME); }

  private:
    static constexpr std::size_t kMaxTable = 1048576;

    // Reads at most `max` bytes of a file.
    RawRead read_bytes(const std::string& path, std::size_t max) const {
        RawRead out;
        if (const int e = fault_ ? fault_(path) : 0) {
            out.error = windows_error(e);
            return out;
        }
        const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        if (fd.get() < 0) {
            out.error = windows_error(errno);
            return out;
        }
        std::uint8_t chunk[8192];
        while (out.bytes.size() < max) {
            const ssize_t n = ::read(fd.get(), chunk, std::min(sizeof chunk, max - out.bytes.size()));
            if (n < 0) {
                if (errno == EINTR) continue;
                out.error = windows_error(errno);
                out.bytes.clear();
                return out;
            }
            if (n == 0) break;
            out.bytes.insert(out.bytes.end(), chunk, chunk + n);
        }
        return out;
    }

    // A one-line sysfs value without its trailing white space.
    std::optional<std::string> read_text(const std::string& path, std::size_t max = 4096) const {
        RawRead r = read_bytes(path, max);
        if (r.error) return std::nullopt;
        std::string text(r.bytes.begin(), r.bytes.end());
        text.erase(std::find(text.begin(), text.end(), '\0'), text.end());
        while (!text.empty() && std::strchr(" \t\r\n", text.back()))
            text.pop_back();
        return text;
    }

    std::string text_or_empty(const std::string& path) const { return read_text(path).value_or(std::string()); }

    std::optional<std::uint64_t> read_number(const std::string& path, int base = 10) const {
        const auto text = read_text(path);
        if (!text || text->empty()) return std::nullopt;
        char* end = nullptr;
        errno = 0;
        const unsigned long long v = std::strtoull(text->c_str(), &end, base);
        if (errno || end == text->c_str()) return std::nullopt;
        return v;
    }

    // One value of a udev database record ("E:KEY=VALUE" lines).
    std::string udev_property(const std::string& record_path, const std::string& key) const {
        const auto text = read_text(record_path, 65536);
        if (!text) return {};
        const std::string wanted = "E:" + key + "=";
        std::size_t pos = 0;
        while (pos < text->size()) {
            std::size_t end = text->find('\n', pos);
            if (end == std::string::npos) end = text->size();
            if (text->compare(pos, wanted.size(), wanted) == 0)
                return text->substr(pos + wanted.size(), end - pos - wanted.size());
            pos = end + 1;
        }
        return {};
    }

    std::string at(const std::string& path) const { return root_ + path; }

    static std::uint64_t now_ms(clockid_t clock) {
        timespec ts{};
        ::clock_gettime(clock, &ts);
        return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
    }

    // Runs `body`; a failed allocation becomes the "not enough memory" error.
    template <class T, class F> static T guarded(F&& body) {
        try {
            return body();
        } catch (const std::bad_alloc&) {
            T out{};
            if constexpr (requires { out.error; }) out.error = winerr::kNotEnoughMemory;
            return out;
        } catch (...) {
            T out{};
            if constexpr (requires { out.error; }) out.error = winerr::kGenFailure;
            return out;
        }
    }

    // What udev recorded of the partition (its database is world-readable):
    // the table's style and identifier and this partition's own, with the
    // partition's place as the kernel gives it.
    PartitionTable recorded_table(const std::string& part_dir, const SystemVolume& v) const {
        const std::string record = at("/run/udev/data/b") + text_or_empty(part_dir + "/dev");
        const std::string style = udev_property(record, "ID_PART_TABLE_TYPE");
        const std::string table_id = udev_property(record, "ID_PART_TABLE_UUID");
        PartitionTable t;
        PartitionEntry entry;
        entry.start_lba = v.start_lba;
        entry.length_lba = v.length_lba;
        if (style == "gpt") {
            if (!parse_mixed_endian_guid(table_id, t.disk_guid) ||
                !parse_mixed_endian_guid(udev_property(record, "ID_PART_ENTRY_UUID"), entry.guid))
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

    // The raw-data header the firmware-table interface puts first: calling
    // method, SMBIOS major and minor version, DMI revision, table length.
    RawRead with_header(std::vector<std::uint8_t> table) const {
        RawRead out;
        std::uint8_t header[8] = {};
        const RawRead ep = read_bytes(at("/sys/firmware/dmi/tables/smbios_entry_point"), 64);
        if (!ep.error && ep.bytes.size() >= 10 && std::memcmp(ep.bytes.data(), "_SM3_", 5) == 0) {
            header[1] = ep.bytes[7];
            header[2] = ep.bytes[8];
            header[3] = ep.bytes[9];
        } else if (!ep.error && ep.bytes.size() >= 8 && std::memcmp(ep.bytes.data(), "_SM_", 4) == 0) {
            header[1] = ep.bytes[6];
            header[2] = ep.bytes[7];
        }
        const auto length = static_cast<std::uint32_t>(std::min(table.size(), kMaxTable + 1));
        for (int i = 0; i < 4; ++i)
            header[4 + i] = static_cast<std::uint8_t>(length >> (8 * i));
        out.bytes.assign(header, header + 8);
        out.bytes.insert(out.bytes.end(), table.begin(), table.end());
        return out;
    }

    bool is_physical_drive(const std::string& name) const {
        if (!exists(at("/sys/block/") + name + "/device")) return false; // loop, zram, dm, md
        if (starts_with(name, "sr") || text_or_empty(at("/sys/block/") + name + "/device/type") == "5") return false;
        if (starts_with(name, "mmcblk") &&
            (name.find("boot") != std::string::npos || name.find("rpmb") != std::string::npos))
            return false;
        return true;
    }

    std::uint32_t bus_type(const std::string& name) const {
        const std::string path = real_path(at("/sys/block/") + name);
        if (starts_with(name, "nvme")) return kBusNvme;
        if (path.find("/usb") != std::string::npos) return kBusUsb;
        if (starts_with(name, "mmcblk"))
            return text_or_empty(at("/sys/block/") + name + "/device/type") == "SD" ? kBusSd : kBusMmc;
        if (path.find("/virtio") != std::string::npos || starts_with(name, "xvd")) return kBusVirtual;
        if (path.find("/session") != std::string::npos) return kBusIscsi;
        if (path.find("/ata") != std::string::npos) return kBusSata;
        if (path.find("/end_device") != std::string::npos) return kBusSas;
        if (path.find("/host") != std::string::npos) return kBusScsi;
        return kBusUnknown;
    }

    std::string udev_block_record(const std::string& name) const {
        return at("/run/udev/data/b") + text_or_empty(at("/sys/block/") + name + "/dev");
    }

    Drive drive(const std::string& name) const {
        const std::string dev = at("/sys/block/") + name + "/device";
        StorageFacts facts;
        facts.bus_type = bus_type(name);
        facts.removable = text_or_empty(at("/sys/block/") + name + "/removable") == "1";
        facts.vendor = text_or_empty(dev + "/vendor");
        facts.product = text_or_empty(dev + "/model");
        facts.serial = text_or_empty(dev + "/serial");
        if (facts.serial.empty()) {
            const RawRead vpd80 = read_bytes(dev + "/vpd_pg80", 4096);
            if (!vpd80.error) facts.serial = serial_from_vpd80(vpd80.bytes.data(), vpd80.bytes.size());
        }
        if (facts.serial.empty()) facts.serial = udev_property(udev_block_record(name), "ID_SERIAL_SHORT");

        Drive d;
        d.property_page.bytes = encode_device_descriptor(facts);
        const RawRead vpd83 = read_bytes(dev + "/vpd_pg83", 4096);
        std::vector<StorageIdentifier> ids;
        if (!vpd83.error) ids = identifiers_from_vpd83(vpd83.bytes.data(), vpd83.bytes.size());
        if (ids.empty()) {
            std::string wwid = text_or_empty(dev + "/wwid");
            if (wwid.empty()) wwid = text_or_empty(at("/sys/block/") + name + "/wwid");
            if (!wwid.empty()) ids.push_back({2, 8, 0, std::vector<std::uint8_t>(wwid.begin(), wwid.end())});
        }
        if (ids.empty())
            d.device_id_page.error = winerr::kNotSupported;
        else
            d.device_id_page.bytes = encode_device_id_page(ids);
        return d;
    }

    // The block folder of the device mounted at "/".
    std::string root_block_dir(std::uint32_t& error) const {
        const auto mounts = read_text(at("/proc/self/mountinfo"), 1 << 20);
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
        if (!devno.empty() && exists(at("/sys/dev/block/") + devno)) return at("/sys/dev/block/") + devno;
        if (starts_with(source, "/dev/")) {
            const std::string dir = at("/sys/class/block/") + source.substr(source.rfind('/') + 1);
            if (exists(dir)) return dir;
        }
        error = winerr::kFileNotFound;
        return {};
    }

    SystemVolume find_system_volume() const {
        SystemVolume v;
        std::uint32_t error = 0;
        std::string dir = root_block_dir(error);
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
            dir = at("/sys/class/block/") + slaves.names[0];
        }
        if (!exists(dir + "/partition")) return v; // a filesystem on the whole disk
        v.is_partition = true;
        const std::string real = real_path(dir);
        const std::string disk_dir = real.substr(0, real.rfind('/'));
        const std::string disk = disk_dir.substr(disk_dir.rfind('/') + 1);
        v.sector_size = static_cast<std::uint32_t>(read_number(disk_dir + "/queue/logical_block_size").value_or(512));
        if (v.sector_size < 512 || v.sector_size > 65536) v.sector_size = 512;
        v.start_lba = read_number(dir + "/start").value_or(0) * 512 / v.sector_size;
        v.length_lba = read_number(dir + "/size").value_or(0) * 512 / v.sector_size;
        if (text_or_empty(disk_dir + "/removable") == "1" || starts_with(disk, "sr")) {
            v.disk_error = winerr::kNotSupported;
            return v;
        }
        const std::string disk_path = at("/dev/").append(disk);
        const int refused = fault_ ? fault_(disk_path) : 0;
        const int fd = refused ? -1 : ::open(disk_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            v.disk_error = windows_error(refused ? refused : errno);
            // The raw disk is root's alone; udev's records of it are not.
            if (v.disk_error == winerr::kAccessDenied) v.recorded = recorded_table(dir, v);
            return v;
        }
        auto handle = std::make_shared<Fd>(fd);
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !(S_ISBLK(st.st_mode) || S_ISREG(st.st_mode))) {
            v.disk_error = winerr::kNotSupported;
            return v;
        }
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

    NetAdapter adapter(const std::string& dir, const std::string& name) const {
        NetAdapter a;
        const auto arphrd = read_number(dir + "/type").value_or(0);
        const bool wireless = exists(dir + "/wireless") || exists(dir + "/phy80211");
        a.if_type = arphrd == 1 ? (wireless ? 71u : 6u) : arphrd == 772 ? 24u : 1u;
        const std::string mac = text_or_empty(dir + "/address");
        for (std::size_t i = 0; i + 2 <= mac.size() && a.address.size() < 32; i += 3)
            a.address.push_back(static_cast<std::uint8_t>(std::strtoul(mac.substr(i, 2).c_str(), nullptr, 16)));
        const auto addr_len = read_number(dir + "/addr_len").value_or(a.address.size());
        if (addr_len < a.address.size()) a.address.resize(addr_len);
        if (exists(dir + "/device")) {
            a.description =
                udev_property(at("/run/udev/data/n") + text_or_empty(dir + "/ifindex"), "ID_MODEL_FROM_DATABASE");
            if (a.description.empty()) a.description = link_basename(dir + "/device/driver");
            if (a.description.empty()) a.description = name;
        } else {
            // No hardware behind it: a bridge, tunnel, veth, VPN or loopback.
            std::string devtype;
            const auto uevent = read_text(dir + "/uevent");
            if (uevent) {
                const auto p = uevent->find("DEVTYPE=");
                if (p != std::string::npos) devtype = uevent->substr(p + 8, uevent->find('\n', p) - p - 8);
            }
            a.description = "virtual interface (" + (devtype.empty() ? name : devtype) + ")";
        }
        if (text_or_empty(dir + "/addr_assign_type") == "3") {
            for (char c : mac)
                if (c != ':') a.network_address.push_back(c);
        }
        return a;
    }

    static std::optional<std::uint64_t> radio_address(int dev_id) {
        struct DevStats {
            std::uint32_t counters[10];
        };
        struct DevInfo {
            std::uint16_t dev_id;
            char name[8];
            std::uint8_t bdaddr[6];
            std::uint32_t flags;
            std::uint8_t type;
            std::uint8_t features[8];
            std::uint32_t pkt_type, link_policy, link_mode;
            std::uint16_t acl_mtu, acl_pkts, sco_mtu, sco_pkts;
            DevStats stat;
        };
        constexpr int kAfBluetooth = 31, kBtprotoHci = 1;
        const Fd sock(::socket(kAfBluetooth, SOCK_RAW | SOCK_CLOEXEC, kBtprotoHci));
        if (sock.get() < 0) return std::nullopt;
        DevInfo info{};
        info.dev_id = static_cast<std::uint16_t>(dev_id);
        if (::ioctl(sock.get(), _IOR('H', 211, int), &info) != 0) return std::nullopt;
        std::uint64_t address = 0;
        for (int i = 5; i >= 0; --i)
            address = address << 8 | info.bdaddr[i];
        return address;
    }

    static Nvml nvidia_uuids() {
        Nvml out;
        void* lib = ::dlopen("libnvidia-ml.so.1", RTLD_NOW | RTLD_LOCAL);
        if (!lib) return out;
        using Init = int (*)();
        using Count = int (*)(unsigned*);
        using Handle = int (*)(unsigned, void**);
        using Uuid = int (*)(void*, char*, unsigned);
        auto init = reinterpret_cast<Init>(::dlsym(lib, "nvmlInit_v2"));
        auto shutdown = reinterpret_cast<Init>(::dlsym(lib, "nvmlShutdown"));
        auto count = reinterpret_cast<Count>(::dlsym(lib, "nvmlDeviceGetCount_v2"));
        auto handle = reinterpret_cast<Handle>(::dlsym(lib, "nvmlDeviceGetHandleByIndex_v2"));
        auto uuid = reinterpret_cast<Uuid>(::dlsym(lib, "nvmlDeviceGetUUID"));
        if (!init || !shutdown || !count || !handle || !uuid) {
            out.status = Nvml::kNoApi;
        } else if (init() != 0) {
            out.status = Nvml::kInitFailed;
        } else {
            out.status = Nvml::kOk;
            unsigned n = 0;
            if (count(&n) == 0) {
                for (unsigned i = 0; i < n && i < 8; ++i) {
                    void* device = nullptr;
                    char text[96] = "";
                    if (handle(i, &device) != 0 || uuid(device, text, sizeof text) != 0) text[0] = '\0';
                    text[sizeof text - 1] = '\0';
                    out.uuids.emplace_back(text);
                }
            }
            shutdown();
        }
        ::dlclose(lib);
        return out;
    }

    std::string root_;
    bool live_;
    OpenFault fault_;
};

} // namespace

std::unique_ptr<Source> make_system_source(std::string root, bool live_devices, OpenFault fault) {
    return std::make_unique<LinuxSource>(std::move(root), live_devices, std::move(fault));
}

} // namespace bm::fp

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
// Each source has its own file (sources.hpp); they read through one SysTree.

#include "sources.hpp"

#include <ctime>
#include <memory>
#include <new>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace bm::fp {

namespace {

std::uint64_t now_ms(clockid_t clock) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

// Runs `body`; a failed allocation becomes the "not enough memory" error.
template <class T, class F> T guarded(F&& body) {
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

class LinuxSource final : public Source {
  public:
    LinuxSource(std::string root, bool live, OpenFault fault) : tree_(std::move(root), std::move(fault)), live_(live) {}

    RawRead smbios_table() override {
        return guarded<RawRead>([&] { return sys::smbios_table(tree_); });
    }
    RawRead smbios_table_second() override {
        return guarded<RawRead>([&] { return sys::smbios_table_second(tree_); });
    }
    FirmwareStrings firmware_strings() override {
        return guarded<FirmwareStrings>([&] { return sys::firmware_strings(tree_); });
    }
    RawRead acpi_table(const char signature[4]) override {
        return guarded<RawRead>([&] { return sys::acpi_table(tree_, signature); });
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
        return guarded<ModelNames>([&] { return sys::model_names(tree_); });
    }
    DriveList drives() override {
        return guarded<DriveList>([&] { return sys::drives(tree_); });
    }
    SystemVolume system_volume() override {
        return guarded<SystemVolume>([&] { return sys::system_volume(tree_); });
    }
    std::vector<DisplayAdapter> display_adapters() override {
        return guarded<std::vector<DisplayAdapter>>([&] { return sys::display_adapters(tree_); });
    }
    AdapterList adapters() override {
        return guarded<AdapterList>([&] { return sys::adapters(tree_); });
    }
    Bluetooth bluetooth() override {
        return guarded<Bluetooth>([&] { return sys::bluetooth(tree_, live_); });
    }
    Nvml nvml() override {
        return guarded<Nvml>([&] { return live_ ? sys::nvidia_uuids() : Nvml{}; });
    }
    Displays displays() override {
        return guarded<Displays>([&] { return sys::displays(tree_); });
    }
    Tpm tpm() override {
        return guarded<Tpm>([&] { return sys::tpm(tree_); });
    }
    InstallIds install_ids() override {
        return guarded<InstallIds>([&] { return sys::install_ids(tree_); });
    }

    std::uint64_t tick_ms() override { return now_ms(CLOCK_MONOTONIC); }
    std::uint64_t clock_ms() override { return now_ms(CLOCK_REALTIME); }

  private:
    sys::SysTree tree_;
    bool live_;
};

} // namespace

std::unique_ptr<Source> make_system_source(std::string root, bool live_devices, OpenFault fault) {
    return std::make_unique<LinuxSource>(std::move(root), live_devices, std::move(fault));
}

} // namespace bm::fp

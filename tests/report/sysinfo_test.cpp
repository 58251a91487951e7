/*
 * Checks that system_info_under gathers OS, CPU, RAM, GPU, screen resolution, free disk and time
 * zone from a fake Linux root, and that values in the registry store named by BM_MACHINE_REGISTRY
 * win over files. It also checks that file_version reads the fixed version from a small PE32+
 * image built in memory. Helpers build little- or big-endian DWORD registry values and that PE
 * image. TempDir and ScopedEnv keep every input local to one test. The process-wide screen size is
 * set only around the one call that needs it.
 */
#include "report/sysinfo.hpp"

#include <gtest/gtest.h>

#include "platform/system_facts.hpp"
#include "services/process.hpp"
#include "support/fake_registry.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace bm {
namespace {

namespace fs = std::filesystem;
using platform::RegistryType;
using platform::RegistryValue;

// Builds a four-byte DWORD payload by putting byte i of v in slot i, or in slot 3 - i when
// big-endian; 3803 (0x0EDB) gives DB 0E 00 00 or 00 00 0E DB.
RegistryValue dword(std::uint32_t v, bool big_endian = false) {
    std::string b(4, '\0');
    for (int i = 0; i < 4; ++i)
        b[big_endian ? 3 - i : i] = static_cast<char>(v >> (8 * i));
    return {big_endian ? RegistryType::dword_big_endian : RegistryType::dword, b};
}

constexpr const char* kCurrentVersion = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr const char* kTimeZone = "SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation";
// kAdapter ends in a backslash so that a four-digit subkey such as 0000 can be appended to it.
constexpr const char* kAdapter = "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11cd-bfc1-08002be10318}\\";

// A Linux system's files below a temp root.
void fake_linux(const test::TempDir& t) {
    // Only PRETTY_NAME reaches the expected OS string, followed by the kernel release in
    // parentheses.
    t.write("root/etc/os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    t.write("root/proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
    // Two processor blocks share one model name, and the expected CPU string holds that name once.
    t.write("root/proc/cpuinfo", "processor\t: 0\nmodel name\t: AMD Ryzen 7 5800X 8-Core Processor\n\n"
                                 "processor\t: 1\nmodel name\t: AMD Ryzen 7 5800X 8-Core Processor\n");
    // MemTotal is in kB and divided by 1024: 32768000 / 1024 = 32000 MB, with MemFree not entering
    // the result.
    t.write("root/proc/meminfo", "MemTotal:       32768000 kB\nMemFree:         1000 kB\n");
    // Two devices have a 0x03 class and the third is audio; only the first two appear in the
    // expected GPU text, 00:02.0 before 01:00.0.
    t.write("root/sys/bus/pci/devices/0000:00:02.0/class", "0x030000\n");
    t.write("root/sys/bus/pci/devices/0000:00:02.0/vendor", "0x8086\n");
    t.write("root/sys/bus/pci/devices/0000:00:02.0/device", "0x9a49\n");
    t.write("root/sys/bus/pci/devices/0000:01:00.0/class", "0x030200\n");
    t.write("root/sys/bus/pci/devices/0000:01:00.0/vendor", "0x10de\n");
    t.write("root/sys/bus/pci/devices/0000:01:00.0/device", "0x2520\n");
    t.write("root/sys/bus/pci/devices/0000:00:1f.3/class", "0x040300\n"); // audio
    // Only 01:00.0 has udev database names, so it is shown by vendor and model, while 00:02.0
    // falls back to its upper-cased PCI vendor and device IDs.
    t.write("root/run/udev/data/+pci:0000:01:00.0",
            "E:ID_VENDOR_FROM_DATABASE=NVIDIA Corporation\nE:ID_MODEL_FROM_DATABASE=GA106M [GeForce RTX 3060]\n");
    t.write("root/etc/timezone", "Asia/Shanghai\n");
}

TEST(SystemInfo, LinuxCounterparts) {
    test::TempDir t;
    fake_linux(t);
    // With no registry store named, every value must come from the files under the root.
    test::ScopedEnv no_registry("BM_MACHINE_REGISTRY", nullptr);
    // TZ wins over /etc/timezone in the expected value; its POSIX offset -8 means eight hours east
    // of UTC, shown as UTC+08:00.
    test::ScopedEnv tz("TZ", "CST-8");
    // The screen size lives in the process-wide context, so it is cleared right after the call to
    // keep it out of later tests.
    process_context()->set_primary_screen_size(platform::ScreenSize{2560, 1440});
    const auto info = system_info_under(t / "root");
    process_context()->set_primary_screen_size(std::nullopt);
    EXPECT_EQ(info.os, "Debian GNU/Linux 12 (bookworm) (kernel 6.1.0-18-amd64)");
    EXPECT_EQ(info.cpu, "AMD Ryzen 7 5800X 8-Core Processor");
    EXPECT_EQ(info.ram_mb, 32000u);
    EXPECT_EQ(info.gpu, "PCI VEN_8086&DEV_9A49 | NVIDIA Corporation GA106M [GeForce RTX 3060]");
    EXPECT_EQ(info.resolution, "2560x1440");
    // Free disk space is only checked for presence, since its value depends on the real file
    // system.
    EXPECT_TRUE(info.disk_free_mb);
    EXPECT_EQ(info.timezone, "CST-8 (UTC+08:00)");

    // Without the files, the TZ name or a display: absent, never a failure.
    test::ScopedEnv no_tz("TZ", nullptr);
    const auto empty = system_info_under(t / "nowhere");
    EXPECT_FALSE(empty.os);
    EXPECT_FALSE(empty.cpu);
    EXPECT_FALSE(empty.ram_mb);
    EXPECT_FALSE(empty.gpu);
    EXPECT_FALSE(empty.resolution);
    EXPECT_FALSE(empty.timezone);
}

TEST(SystemInfo, MachineRegistryValuesComeFirst) {
    struct Case {
        const char* what;
        std::vector<test::FakeRegistryValue> values;
        std::optional<std::string> os;
        std::optional<std::string> timezone;
    };
    // Build 22631 turns a "Windows 10" product name into "Windows 11" while 19045 keeps it, and
    // DisplayVersion or ReleaseId follows the name. With no CurrentBuild, no OS is reported even
    // when a product name exists.
    const std::vector<Case> cases = {
        {"windows 11 renamed, revision",
         {{kCurrentVersion, "CurrentBuild", platform::registry_text("22631")},
          {kCurrentVersion, "ProductName", platform::registry_text("Windows 10 Pro")},
          {kCurrentVersion, "DisplayVersion", platform::registry_text("23H2")},
          {kCurrentVersion, "UBR", dword(4460)},
          {kTimeZone, "TimeZoneKeyName", platform::registry_text("China Standard Time")},
          {kTimeZone, "ActiveTimeBias", dword(static_cast<std::uint32_t>(-480))}},
         "Windows 11 Pro 23H2 (build 22631.4460)",
         "China Standard Time (UTC+08:00)"},
        {"windows 10 kept, release id, big-endian revision, bias 300",
         {{kCurrentVersion, "CurrentBuild", platform::registry_text("19045")},
          {kCurrentVersion, "ProductName", platform::registry_text("Windows 10 Home")},
          {kCurrentVersion, "ReleaseId", platform::registry_text("2009")},
          {kCurrentVersion, "UBR", dword(3803, true)},
          {kTimeZone, "TimeZoneKeyName", platform::registry_text("Eastern Standard Time")},
          {kTimeZone, "ActiveTimeBias", dword(300)}},
         "Windows 10 Home 2009 (build 19045.3803)",
         "Eastern Standard Time (UTC-05:00)"},
        {"no version, UBR as text, no bias",
         {{kCurrentVersion, "CurrentBuild", platform::registry_text("19045")},
          {kCurrentVersion, "UBR", platform::registry_text("1")},
          {kTimeZone, "TimeZoneKeyName", platform::registry_text("UTC")}},
         "Windows (build 19045)",
         "UTC (UTC+00:00)"},
        {"bias -345",
         {{kTimeZone, "TimeZoneKeyName", platform::registry_text("Nepal Standard Time")},
          {kTimeZone, "ActiveTimeBias", dword(static_cast<std::uint32_t>(-345))}},
         std::nullopt,
         "Nepal Standard Time (UTC+05:45)"},
        {"no build: no os even with a product name",
         {{kCurrentVersion, "ProductName", platform::registry_text("Windows 10 Pro")}},
         std::nullopt,
         std::nullopt},
    };
    // TZ is unset so that every time zone below can only come from the registry.
    test::ScopedEnv no_tz("TZ", nullptr);
    test::TempDir t;
    for (const auto& c : cases) {
        // Each case writes its own values to machine.json and names that file in
        // BM_MACHINE_REGISTRY for this iteration only.
        const auto store = test::write_registry_store(t / "machine.json", c.values);
        test::ScopedEnv machine("BM_MACHINE_REGISTRY", store.c_str());
        // An empty root: whatever is present came from the registry.
        const auto info = system_info_under(t / "empty");
        // ActiveTimeBias is minutes added to local time to get UTC, so -480 shows as UTC+08:00,
        // 300 as UTC-05:00 and -345 as UTC+05:45, and no bias gives +00:00. A UBR stored as text
        // is ignored, leaving only the build number.
        EXPECT_EQ(info.os, c.os) << c.what;
        EXPECT_EQ(info.timezone, c.timezone) << c.what;
    }

    // Subkeys 0000 and 0001 share a description, which appears once, and the padded name is
    // trimmed. Subkey 0008 is not in the result. A multi-string CPU name made of two texts is
    // joined with a newline.
    const auto store = test::write_registry_store(
        t / "machine.json",
        {{std::string(kAdapter) + "0000", "DriverDesc", platform::registry_text("Radeon RX 6600")},
         {std::string(kAdapter) + "0001", "DriverDesc", platform::registry_text("Radeon RX 6600")},
         {std::string(kAdapter) + "0002", "DriverDesc", platform::registry_text("  Intel UHD  \0\0")},
         {std::string(kAdapter) + "0008", "DriverDesc", platform::registry_text("Beyond the eighth")},
         {"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0",
          "ProcessorNameString",
          {RegistryType::multi_sz, platform::registry_text("a").data + platform::registry_text("b").data}}});
    test::ScopedEnv machine("BM_MACHINE_REGISTRY", store.c_str());
    const auto info = system_info_under(t / "empty");
    EXPECT_EQ(info.gpu, "Radeon RX 6600 | Intel UHD");
    EXPECT_EQ(info.cpu, "a\nb");
}

// A minimal PE32+ file whose only section holds a version resource.
std::string pe_with_version(std::uint16_t a, std::uint16_t b, std::uint16_t c, std::uint16_t d, bool with_resource) {
    // The image is 0x400 bytes: headers sit in the first 0x200 bytes, and the .rsrc section's raw
    // data starts at 0x200 and is mapped at RVA 0x1000.
    std::string f(0x400, '\0');
    const auto put16 = [&](std::size_t at, std::uint32_t v) {
        f[at] = static_cast<char>(v);
        f[at + 1] = static_cast<char>(v >> 8);
    };
    const auto put32 = [&](std::size_t at, std::uint32_t v) {
        put16(at, v & 0xFFFF);
        put16(at + 2, v >> 16);
    };
    f[0] = 'M';
    f[1] = 'Z';
    // Offset 0x3C holds the file offset of the PE signature, here 0x40.
    put32(0x3C, 0x40);
    f.replace(0x40, 4, std::string("PE\0\0", 4));
    // The COFF header is 20 bytes, so the optional header starts at 0x58, and its declared size of
    // 240 puts the section table at 0x148.
    const std::size_t coff = 0x44, opt = coff + 20;
    put16(coff, 0x8664);
    put16(coff + 2, 1);
    put16(coff + 16, 240);
    put16(opt, 0x20B);
    // The resource directory is the third of the sixteen data directories, at opt + 112 + 16. It
    // is filled only with_resource, which is how plain.exe ends up with no version.
    put32(opt + 108, 16);
    if (with_resource) {
        put32(opt + 112 + 16, 0x1000);
        put32(opt + 112 + 20, 0x200);
    }
    const std::size_t section = opt + 240;
    f.replace(section, 5, ".rsrc");
    put32(section + 8, 0x200);
    put32(section + 12, 0x1000);
    put32(section + 16, 0x200);
    put32(section + 20, 0x200);
    // Within the section the root directory sits at 0x00, the name level at 0x18, the language
    // level at 0x30 and the data entry at 0x48. A high bit on an entry's offset marks a
    // subdirectory.
    const std::size_t r = 0x200;
    put16(r + 14, 1); // root: one id entry, RT_VERSION
    put32(r + 16, 16);
    put32(r + 20, 0x8000'0000u | 0x18);
    put16(r + 0x18 + 14, 1); // name 1
    put32(r + 0x18 + 16, 1);
    put32(r + 0x18 + 20, 0x8000'0000u | 0x30);
    put16(r + 0x30 + 14, 1); // language 0x409
    put32(r + 0x30 + 16, 0x409);
    put32(r + 0x30 + 20, 0x48);
    put32(r + 0x48, 0x1000 + 0x58); // data entry
    put32(r + 0x48 + 4, 92);
    // The version block begins 0x58 into the section (file offset 0x258, RVA 0x1058) and is 92
    // bytes long, with 52 bytes of fixed data after the UTF-16 key.
    const std::size_t v = r + 0x58;
    put16(v, 92);
    put16(v + 2, 52);
    const std::string key = "VS_VERSION_INFO";
    for (std::size_t i = 0; i < key.size(); ++i)
        put16(v + 6 + 2 * i, static_cast<unsigned char>(key[i]));
    put32(v + 40, 0xFEEF04BD);
    put32(v + 44, 0x10000);
    // Version parts are packed high/low in pairs: (4, 27) becomes 0x0004001B and (2, 65535)
    // becomes 0x0002FFFF, read back as 4.27.2.65535.
    put32(v + 48, static_cast<std::uint32_t>(a) << 16 | b);
    put32(v + 52, static_cast<std::uint32_t>(c) << 16 | d);
    return f;
}

TEST(FileVersion, GeneratedPeFiles) {
    test::TempDir t;
    EXPECT_EQ(file_version(t.write("game.exe", pe_with_version(4, 27, 2, 65535, true))), "4.27.2.65535");
    // A file without the resource directory, a missing file and a file holding only the MZ mark
    // each give no version rather than an error.
    EXPECT_FALSE(file_version(t.write("plain.exe", pe_with_version(1, 2, 3, 4, false))));
    EXPECT_FALSE(file_version(t / "missing.exe"));
    EXPECT_FALSE(file_version(t.write("text.exe", "MZ but nothing else")));
    // Cutting at 0x260 leaves only 8 of the version block's 92 bytes at 0x258, so its fixed data
    // cannot be read.
    auto cut = pe_with_version(1, 2, 3, 4, true);
    cut.resize(0x200 + 0x60); // the resource ends early
    EXPECT_FALSE(file_version(t.write("cut.exe", cut)));
}

} // namespace
} // namespace bm

/*
 * Gathers a machine description for problem reports, each value by its own route: the registry
 * readers first, and the Linux files under a given root only when those yield nothing (system_info
 * fixes that root to "/"). Small text helpers (first_line, field, join, bias_text) shape what the
 * readers return. Every step returns an empty optional rather than failing, so one missing source
 * leaves only its own value empty. file_version separately walks a PE file's headers, section
 * table and resource tree through a bounded reader to pull the four-part version out of the fixed
 * version information.
 */
#include "report/sysinfo.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/env.hpp"
#include "platform/file.hpp"
#include "platform/fs.hpp"
#include "platform/registry.hpp"
#include "platform/system_facts.hpp"
#include "platform/tree.hpp"
#include "platform/volumes.hpp"
#include "services/process.hpp"

namespace bm {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCurrentVersion = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr std::string_view kProcessor = "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";
// Each adapter is a four-digit subkey appended to this path, which is why it ends in a backslash.
constexpr std::string_view kDisplayClass =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11cd-bfc1-08002be10318}\\";
constexpr std::string_view kTimeZone = "SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation";
// Windows probes this many subkeys; Linux stops once this many distinct names are kept.
constexpr std::size_t kMaxAdapters = 8;
constexpr std::uint64_t kMiB = 1'048'576;

// rel is joined below root, so "proc/meminfo" under "/" is /proc/meminfo; none when the file can't
// be read.
std::optional<std::string> read_under(const fs::path& root, std::string_view rel) {
    auto text = platform::read_file(root / rel);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// Text up to the first line feed (all of it when there is none), trimmed; none for missing or
// blank input, and invalid UTF-8 is replaced in what is returned.
std::optional<std::string> first_line(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto line = trim_white_space(std::string_view(*text).substr(0, text->find('\n')));
    if (line.empty()) return std::nullopt;
    return replace_invalid_utf8(line);
}

// The value of `key` in "key=value" (os-release) or "key : value"
// (cpuinfo) lines; the first occurrence wins.
std::optional<std::string> field(const std::string& text, std::string_view key, char sep) {
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        const auto line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        const auto at = line.find(sep);
        // The key must equal the trimmed text before the first separator, so "model name\t: X"
        // matches "model name", while a line whose key only starts with it does not.
        if (at == std::string_view::npos || trim_white_space(line.substr(0, at)) != key) continue;
        auto value = trim_white_space(line.substr(at + 1));
        // One pair of matching quotes is stripped: PRETTY_NAME="A B" gives A B; a lone or
        // mismatched quote stays.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        // An empty value ends the search with none instead of looking for a later line with the
        // same key.
        if (value.empty()) return std::nullopt;
        return replace_invalid_utf8(value);
    }
    return std::nullopt;
}

// Separators go only between parts: {"a","b"} with " | " gives "a | b".
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += sep;
        out += p;
    }
    return out;
}

// Positive biases show west of UTC: -60 gives "(UTC+01:00)", 300 gives "(UTC-05:00)", 0 gives
// "(UTC+00:00)". Widening to 64 bits before negating keeps the magnitude positive even for the
// most negative int32.
std::string bias_text(const std::string& name, std::int32_t bias) {
    const std::int64_t magnitude = bias < 0 ? -static_cast<std::int64_t>(bias) : bias;
    return fmt::format("{} (UTC{}{:02}:{:02})", name, bias > 0 ? '-' : '+', magnitude / 60, magnitude % 60);
}

// None only when CurrentBuild is missing; ProductName falls back to "Windows" and the version to
// empty.
std::optional<std::string> windows_os() {
    const auto build = read_hklm_string(kCurrentVersion, "CurrentBuild");
    if (!build) return std::nullopt;
    unsigned long long number = 0;
    const auto [end, ec] = std::from_chars(build->data(), build->data() + build->size(), number);
    // A build counts as 22000 or more only if all of CurrentBuild parses as a number: "22631"
    // does, "22631a" does not.
    const bool windows11 = ec == std::errc{} && end == build->data() + build->size() && number >= 22000;
    std::string product = read_hklm_string(kCurrentVersion, "ProductName").value_or("Windows");
    // On such builds every "Windows 10" in the product name becomes "Windows 11", the search
    // resuming past each replacement.
    if (windows11) {
        for (auto at = product.find("Windows 10"); at != std::string::npos; at = product.find("Windows 10", at + 10))
            product.replace(at, 10, "Windows 11");
    }
    std::string version = read_hklm_string(kCurrentVersion, "DisplayVersion")
                              .or_else([] { return read_hklm_string(kCurrentVersion, "ReleaseId"); })
                              .value_or("");
    const auto ubr = read_hklm_dword(kCurrentVersion, "UBR");
    // UBR becomes a revision suffix: build 22631 with UBR 4037 gives "build 22631.4037".
    const std::string revision = ubr ? "." + std::to_string(*ubr) : "";
    const std::string os = product + " " + version + " (build " + *build + revision + ")";
    std::string out;
    // Each pair of spaces becomes one, closing the gap an empty version leaves: "Windows  (build
    // 1)" becomes "Windows (build 1)".
    for (std::size_t i = 0; i < os.size(); ++i) {
        if (os.compare(i, 2, "  ") == 0) {
            out += ' ';
            ++i;
        } else {
            out += os[i];
        }
    }
    return out;
}

// The first os-release file that can be read decides, even when it yields no name; its PRETTY_NAME
// wins over NAME plus VERSION.
std::optional<std::string> linux_os(const fs::path& root) {
    std::optional<std::string> name;
    for (const auto* rel : {"etc/os-release", "usr/lib/os-release"}) {
        if (auto text = read_under(root, rel)) {
            name = field(*text, "PRETTY_NAME", '=');
            if (!name) {
                const auto base = field(*text, "NAME", '=');
                const auto version = field(*text, "VERSION", '=');
                if (base) name = version ? *base + " " + *version : *base;
            }
            break;
        }
    }
    const auto kernel = first_line(read_under(root, "proc/sys/kernel/osrelease"));
    // Name and kernel give "Name (kernel 6.1)", a kernel alone gives "Linux (kernel 6.1)", a name
    // alone is returned bare.
    if (!name && !kernel) return std::nullopt;
    if (!kernel) return name;
    return name.value_or("Linux") + " (kernel " + *kernel + ")";
}

std::optional<std::string> windows_gpus() {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < kMaxAdapters; ++i) {
        // Subkeys 0000 to 0007; a missing subkey or DriverDesc is skipped, not a stop.
        const auto name = read_hklm_string(std::string(kDisplayClass) + fmt::format("{:04}", i), "DriverDesc");
        if (name && std::find(names.begin(), names.end(), *name) == names.end()) names.push_back(*name);
    }
    if (names.empty()) return std::nullopt;
    return join(names, " | ");
}

// Display controllers (PCI class 0x03) in address order, named by the
// hardware database udev keeps, else by their ids.
std::optional<std::string> linux_gpus(const fs::path& root) {
    auto entries = platform::list_dir(root / "sys/bus/pci/devices");
    if (!entries) return std::nullopt;
    std::vector<std::string> addresses;
    for (const auto& e : *entries)
        addresses.push_back(e.name);
    // Sorting the entry names makes the result independent of listing order, e.g. "0000:00:02.0"
    // before "0000:01:00.0".
    std::sort(addresses.begin(), addresses.end());
    std::vector<std::string> names;
    for (const auto& addr : addresses) {
        // The cap counts distinct names and is checked before each device is examined.
        if (names.size() == kMaxAdapters) break;
        const fs::path dev = root / "sys/bus/pci/devices" / addr;
        const auto cls = first_line(read_under(dev, "class"));
        if (!cls || !cls->starts_with("0x03")) continue;
        std::string name;
        // udev's lines read "E:ID_MODEL_FROM_DATABASE=...", so the key includes the "E:" prefix; a
        // model is required, the vendor is only prepended.
        if (const auto udev = read_under(root, "run/udev/data/+pci:" + addr)) {
            const auto vendor = field(*udev, "E:ID_VENDOR_FROM_DATABASE", '=');
            const auto model = field(*udev, "E:ID_MODEL_FROM_DATABASE", '=');
            if (model) name = vendor ? *vendor + " " + *model : *model;
        }
        // Without a model name the numeric ids are used; a device lacking either id file is
        // skipped.
        if (name.empty()) {
            const auto vendor = first_line(read_under(dev, "vendor"));
            const auto device = first_line(read_under(dev, "device"));
            if (!vendor || !device) continue;
            // Drops a "0x" prefix and upper-cases letters, so "0xabcd" becomes "ABCD".
            const auto hex = [](std::string id) {
                if (id.starts_with("0x")) id.erase(0, 2);
                for (auto& c : id)
                    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
                return id;
            };
            name = fmt::format("PCI VEN_{}&DEV_{}", hex(*vendor), hex(*device));
        }
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    if (names.empty()) return std::nullopt;
    return join(names, " | ");
}

std::optional<std::string> windows_timezone() {
    const auto name = read_hklm_string(kTimeZone, "TimeZoneKeyName");
    if (!name) return std::nullopt;
    const auto bias = read_hklm_dword(kTimeZone, "ActiveTimeBias");
    // A missing bias counts as 0; the DWORD is reinterpreted as signed, so 0xFFFFFFC4 is -60.
    return bias_text(*name, bias ? static_cast<std::int32_t>(*bias) : 0);
}

// Takes a TZ value or a link target: ":Area/City" and "/usr/share/zoneinfo/Area/City" both give
// "Area/City".
std::optional<std::string> zone_name_of(std::string_view text) {
    if (text.starts_with(':')) text.remove_prefix(1);
    if (const auto at = text.find("zoneinfo/"); at != std::string_view::npos) text.remove_prefix(at + 9);
    text = trim_white_space(text);
    if (text.empty()) return std::nullopt;
    return replace_invalid_utf8(text);
}

std::optional<std::string> linux_timezone(const fs::path& root) {
    std::optional<std::string> name;
    // TZ comes from the process environment, not from root; /etc/timezone and the /etc/localtime
    // link are tried only while no name has been found.
    if (const auto tz = platform::env("TZ")) name = zone_name_of(*tz);
    if (!name) name = first_line(read_under(root, "etc/timezone"));
    if (!name) {
        if (const auto target = platform::link_target(root / "etc/localtime")) name = zone_name_of(target->string());
    }
    // The offset is the running process's whatever root is, negated because bias_text takes the
    // opposite sign: 330 shows as "(UTC+05:30)". Without both a name and an offset the zone is
    // none.
    const auto offset = platform::utc_offset_minutes();
    if (!name || !offset) return std::nullopt;
    return bias_text(*name, -*offset);
}

} // namespace

std::optional<std::string> read_hklm_string(std::string_view key, std::string_view name) {
    auto v = platform::registry_read(platform::RegistryHive::LocalMachine, key, name);
    if (!v) return std::nullopt;
    using platform::RegistryType;
    // Only the three text types are accepted; a DWORD under the same name gives none.
    if (v->type != RegistryType::sz && v->type != RegistryType::expand_sz && v->type != RegistryType::multi_sz)
        return std::nullopt;
    std::string text = platform::registry_text_utf8(v->data);
    // Multi-string separators become line feeds, and trailing ones are then removed by the trim.
    if (v->type == RegistryType::multi_sz) std::replace(text.begin(), text.end(), '\0', '\n');
    const auto trimmed = trim_white_space(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::uint32_t> read_hklm_dword(std::string_view key, std::string_view name) {
    auto v = platform::registry_read(platform::RegistryHive::LocalMachine, key, name);
    // Needs exactly four bytes: 3C 00 00 00 gives 60 as REG_DWORD, and 00 00 00 3C gives 60 as
    // REG_DWORD_BIG_ENDIAN.
    if (!v || v->data.size() != 4) return std::nullopt;
    const auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(v->data[i])); };
    if (v->type == platform::RegistryType::dword) return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
    if (v->type == platform::RegistryType::dword_big_endian) return b(3) | b(2) << 8 | b(1) << 16 | b(0) << 24;
    return std::nullopt;
}

// root redirects only the Linux files and the free-space volume; the registry, screen and TZ are
// read as they are.
SystemInfo system_info_under(const fs::path& root) {
    SystemInfo info;
    info.os = windows_os().or_else([&] { return linux_os(root); });
    info.cpu = read_hklm_string(kProcessor, "ProcessorNameString").or_else([&] {
        const auto text = read_under(root, "proc/cpuinfo");
        return text ? field(*text, "model name", ':') : std::nullopt;
    });
    if (const auto meminfo = read_under(root, "proc/meminfo")) {
        if (const auto total = field(*meminfo, "MemTotal", ':')) {
            unsigned long long kib = 0;
            const auto [end, ec] = std::from_chars(total->data(), total->data() + total->size(), kib);
            // MemTotal must be digits followed by exactly " kB": "16318536 kB" gives 16318536 *
            // 1024 / 1048576 = 15936 MB, rounded down; any other suffix leaves RAM unknown.
            if (ec == std::errc{} && std::string_view(end, total->data() + total->size()) == " kB")
                info.ram_mb = kib * 1024 / kMiB;
        }
    }
    info.gpu = windows_gpus().or_else([&] { return linux_gpus(root); });
    // A screen with a zero dimension counts as no resolution.
    if (const auto screen = process_context()->primary_screen_size();
        screen && screen->width >= 1 && screen->height >= 1)
        info.resolution = fmt::format("{}x{}", screen->width, screen->height);
    // Free bytes on root's volume in whole mebibytes: 5368709120 gives 5120.
    if (const auto free = platform::free_bytes(root)) info.disk_free_mb = *free / kMiB;
    info.timezone = windows_timezone().or_else([&] { return linux_timezone(root); });
    return info;
}

SystemInfo system_info() { return system_info_under("/"); }

namespace {

// Little-endian reads from a PE file, bounded so a forged header can't make
// it read much.
class PeReader {
  public:
    explicit PeReader(platform::File file) : file_(std::move(file)) {}

    // Exactly n bytes or none: short reads continue at the next offset, and a zero-byte read (end
    // of file) or an error gives none, so callers never see a partial buffer.
    std::optional<std::string> bytes(std::uint64_t offset, std::size_t n) {
        std::string out(n, '\0');
        std::size_t got = 0;
        while (got < n) {
            auto r = file_.read_at(out.data() + got, n - got, offset + got);
            if (!r || *r == 0) return std::nullopt;
            got += *r;
        }
        return out;
    }
    std::optional<std::uint32_t> u32(std::uint64_t offset) {
        const auto b = bytes(offset, 4);
        return b ? std::optional(le32(*b, 0)) : std::nullopt;
    }
    std::optional<std::uint16_t> u16(std::uint64_t offset) {
        const auto b = bytes(offset, 2);
        if (!b) return std::nullopt;
        return static_cast<std::uint16_t>(static_cast<unsigned char>((*b)[0]) | static_cast<unsigned char>((*b)[1])
                                                                                    << 8);
    }
    // Callers must ensure at + 4 fits in b.
    static std::uint32_t le32(const std::string& b, std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
               static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
    }

  private:
    platform::File file_;
};

struct Section {
    std::uint32_t rva = 0, size = 0, raw_offset = 0, raw_size = 0;
};

// Maps an RVA through the first section whose raw data covers it: with rva 0x2000, raw_offset
// 0x600 and raw_size 0x400, RVA 0x2010 gives 0x610, while 0x2500 falls through to later sections
// or none.
std::optional<std::uint64_t> file_offset(const std::vector<Section>& sections, std::uint32_t rva) {
    for (const auto& s : sections) {
        const std::uint32_t span = std::max(s.size, s.raw_size);
        if (rva >= s.rva && rva - s.rva < span && rva - s.rva < s.raw_size)
            return static_cast<std::uint64_t>(s.raw_offset) + (rva - s.rva);
    }
    return std::nullopt;
}

constexpr std::uint32_t kRtVersion = 16;
// Set in an entry's target when it names a subdirectory; the remaining bits are an offset from the
// resource root.
constexpr std::uint32_t kSubdirectory = 0x8000'0000u;
// At most this many bytes of the version resource are read, whatever size its data entry claims.
constexpr std::size_t kMaxVersionResource = 64 * 1024;

} // namespace

std::optional<std::string> file_version(const fs::path& exe) {
    auto file = platform::File::open(exe, platform::File::Mode::ReadNoFollow);
    if (!file) return std::nullopt;
    PeReader pe(std::move(*file));
    if (pe.bytes(0, 2) != "MZ") return std::nullopt;
    // The DOS header's field at 0x3C holds the file offset of the "PE\0\0" signature.
    const auto nt = pe.u32(0x3C);
    if (!nt || pe.bytes(*nt, 4) != std::string("PE\0\0", 4)) return std::nullopt;
    // The COFF header follows the signature: section count at +2, optional header size at +16,
    // optional header at +20.
    const std::uint64_t coff = *nt + 4;
    const auto sections_count = pe.u16(coff + 2);
    const auto optional_size = pe.u16(coff + 16);
    const std::uint64_t opt = coff + 20;
    const auto magic = pe.u16(opt);
    if (!sections_count || !optional_size || !magic || (*magic != 0x10B && *magic != 0x20B)) return std::nullopt;
    // Magic 0x20B puts the data directories 112 bytes into the optional header, 0x10B 96; their
    // count is the four bytes just before them.
    const std::uint64_t dirs = opt + (*magic == 0x20B ? 112 : 96);
    const auto dir_count = pe.u32(dirs - 4);
    // The resource directory is entry 2 of 8-byte RVA-and-size pairs, so at least three must
    // exist; an RVA of 0 means none.
    if (!dir_count || *dir_count < 3) return std::nullopt;
    const auto resource_rva = pe.u32(dirs + 2 * 8);
    if (!resource_rva || *resource_rva == 0) return std::nullopt;

    std::vector<Section> sections;
    // The section table starts after the optional header size COFF declares, not after the fixed
    // part read so far.
    const std::uint64_t table = opt + *optional_size;
    // At most 96 headers are read; any header that can't be read in full makes the result none.
    for (std::uint16_t i = 0; i < std::min<std::uint16_t>(*sections_count, 96); ++i) {
        const auto raw = pe.bytes(table + i * 40ull, 40);
        if (!raw) return std::nullopt;
        // 40-byte header layout: virtual size at 8, virtual address at 12, raw size at 16, raw
        // offset at 20.
        sections.push_back(
            {PeReader::le32(*raw, 12), PeReader::le32(*raw, 8), PeReader::le32(*raw, 20), PeReader::le32(*raw, 16)});
    }
    const auto root = file_offset(sections, *resource_rva);
    if (!root) return std::nullopt;

    // Type RT_VERSION, then the first name and the first language below it.
    std::uint64_t dir = *root;
    std::uint32_t entry_target = 0;
    // Each directory has a 16-byte header with named and id entry counts at 12 and 14, then 8-byte
    // id/target entries; level 0 takes id 16, deeper levels the first entry, scanning at most
    // 4096.
    for (int level = 0; level < 3; ++level) {
        const auto named = pe.u16(dir + 12);
        const auto ids = pe.u16(dir + 14);
        if (!named || !ids) return std::nullopt;
        const std::uint32_t count = std::min<std::uint32_t>(*named + *ids, 4096);
        std::optional<std::uint32_t> chosen;
        for (std::uint32_t i = 0; i < count && !chosen; ++i) {
            const auto id = pe.u32(dir + 16 + i * 8ull);
            const auto target = pe.u32(dir + 16 + i * 8ull + 4);
            if (!id || !target) return std::nullopt;
            if (level > 0 || *id == kRtVersion) chosen = *target;
        }
        if (!chosen) return std::nullopt;
        const bool subdir = (*chosen & kSubdirectory) != 0;
        // Levels 0 and 1 must lead to subdirectories and level 2 to a data entry; any other shape
        // gives none.
        if ((level < 2) != subdir) return std::nullopt;
        entry_target = *chosen & ~kSubdirectory;
        // Targets are offsets from the resource root, not from the current directory.
        dir = *root + entry_target;
    }
    // The data entry holds the resource's RVA and size, mapped through the sections again.
    const auto data_rva = pe.u32(*root + entry_target);
    const auto data_size = pe.u32(*root + entry_target + 4);
    if (!data_rva || !data_size) return std::nullopt;
    const auto data_at = file_offset(sections, *data_rva);
    if (!data_at) return std::nullopt;
    const auto data = pe.bytes(*data_at, std::min<std::size_t>(*data_size, kMaxVersionResource));
    if (!data || data->size() < 6) return std::nullopt;

    // VS_VERSIONINFO: length, value length, type, "VS_VERSION_INFO", padding
    // to 32 bits, then the fixed file information.
    const auto value_length = static_cast<std::uint16_t>(static_cast<unsigned char>((*data)[2]) |
                                                         static_cast<unsigned char>((*data)[3]) << 8);
    const std::size_t fixed = 40; // 6 bytes of header + 16 UTF-16 units of the key, aligned to 4
    // The value must be at least 52 bytes and fit in the data after the 40-byte prefix.
    if (value_length < 52 || data->size() < fixed + 52) return std::nullopt;
    const std::uint32_t ms = PeReader::le32(*data, fixed + 8);
    const std::uint32_t ls = PeReader::le32(*data, fixed + 12);
    return fmt::format("{}.{}.{}.{}", ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF);
}

} // namespace bm

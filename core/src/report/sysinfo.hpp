#pragma once
// A plain description of the player's machine for a problem report, and the
// game client's file version. Every value is found on its own and may be
// absent; nothing here fails.
//
// The machine registry's values are used where it has them (a Windows
// machine); elsewhere each value has its Linux counterpart: the OS name from
// os-release and the kernel release, the processor and memory from /proc,
// the display adapters from PCI, the time zone from $TZ or /etc, the free
// space of the system volume "/".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace bm {

struct SystemInfo {
    std::optional<std::string> os;
    std::optional<std::string> cpu;
    std::optional<std::uint64_t> ram_mb;
    std::optional<std::string> gpu;
    std::optional<std::string> resolution;
    std::optional<std::uint64_t> disk_free_mb;
    std::optional<std::string> timezone;
};

SystemInfo system_info();
// The same with the Linux system files (etc, proc, sys, run) read below
// `root` instead of "/".
SystemInfo system_info_under(const std::filesystem::path& root);

// major.minor.build.revision from the file's version resource (a PE file);
// none when it has no readable one.
std::optional<std::string> file_version(const std::filesystem::path& exe);

// A machine-registry text (REG_SZ, REG_EXPAND_SZ unexpanded, REG_MULTI_SZ
// joined with line feeds), trimmed; none when missing, of another type or
// empty.
std::optional<std::string> read_hklm_string(std::string_view key, std::string_view name);
// A machine-registry 32-bit number stored as REG_DWORD (little-endian) or
// REG_DWORD_BIG_ENDIAN, exactly 4 bytes; none otherwise.
std::optional<std::uint32_t> read_hklm_dword(std::string_view key, std::string_view name);

} // namespace bm

#pragma once
// The few machine facts a problem report describes that are not files:
// the link naming the local time zone, the current offset from UTC and the
// primary screen's size.
//
// Windows notion                          -> here
// TimeZoneKeyName, ActiveTimeBias         -> $TZ, /etc/timezone or the
//                                            /etc/localtime link's zone name;
//                                            the offset from localtime_r
// GetSystemMetrics(SM_CXSCREEN/CYSCREEN)  -> what the window shell last saw of
//                                            the primary monitor, kept in the
//                                            process context; none without a
//                                            display
//
// The files behind the other facts (/etc/os-release, /proc/cpuinfo,
// /proc/meminfo, /sys/bus/pci/devices) are read with read_file and list_dir
// below a root folder, so tests hand them a fake tree.

#include <filesystem>
#include <optional>
#include <string>

namespace bm::platform {

// The target of a symbolic link, none when it is no link.
std::optional<std::filesystem::path> link_target(const std::filesystem::path& p);
// Minutes east of UTC of the process's local time zone now.
std::optional<int> utc_offset_minutes();

struct ScreenSize {
    int width = 0;
    int height = 0;
};

} // namespace bm::platform

#pragma once
// The Linux source's readers, one file each: what each reads is listed in
// source_linux.cpp. They may throw std::bad_alloc; the source turns that into
// the "not enough memory" error.

#include "platform/source.hpp"
#include "sys_tree.hpp"

#include <vector>

namespace bm::fp::sys {

// firmware_linux.cpp
RawRead smbios_table(const SysTree& tree);
RawRead smbios_table_second(const SysTree& tree);
RawRead acpi_table(const SysTree& tree, const char signature[4]);
FirmwareStrings firmware_strings(const SysTree& tree);
ModelNames model_names(const SysTree& tree);

// drives_linux.cpp
DriveList drives(const SysTree& tree);

// volume_linux.cpp
SystemVolume system_volume(const SysTree& tree);

// network_linux.cpp: `live` asks the Bluetooth socket.
AdapterList adapters(const SysTree& tree);
Bluetooth bluetooth(const SysTree& tree, bool live);

// display_linux.cpp
std::vector<DisplayAdapter> display_adapters(const SysTree& tree);
Displays displays(const SysTree& tree);
// The NVIDIA library, when it is installed.
Nvml nvidia_uuids();

// system_linux.cpp
Tpm tpm(const SysTree& tree);
InstallIds install_ids(const SysTree& tree);

} // namespace bm::fp::sys

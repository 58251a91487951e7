// The TPM and the system's installation identifiers.

#include "sources.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace bm::fp::sys {

// Lists the TPM class folder under the tree's root. A missing folder keeps the default kNotFound,
// and any other listing error gives kFailed with a fixed result code. Otherwise the first entry
// starting "tpm" but not "tpmrm" marks the chip present, with the major version read from its
// tpm_version_major file, or 0 when that file is unreadable.
Tpm tpm(const SysTree& tree) {
    Tpm out;
    const std::string dir = tree.at("/sys/class/tpm");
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
            static_cast<std::uint32_t>(tree.read_number(child_path(dir, name, "/tpm_version_major")).value_or(0));
        break;
    }
    return out;
}

InstallIds install_ids(const SysTree& tree) {
    InstallIds ids;
    const std::string etc = tree.at("/etc");
    ids.machine_guid.key = exists(etc);
    ids.machine_guid.text = tree.text_or_empty(etc + "/machine-id");
    const std::string root = tree.root();
    struct statx sx {};
    if (::statx(AT_FDCWD, root.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BTIME, &sx) != 0) {
        ids.install_date.key = ids.install_time.key = false;
    } else if ((sx.stx_mask & STATX_BTIME) && sx.stx_btime.tv_sec > 0) {
        const auto secs = static_cast<std::uint64_t>(sx.stx_btime.tv_sec);
        ids.install_date.value = secs;
        // Converts the birth time to 100 ns units and adds the span from 1601 to 1970, so 1 s and
        // 500 ns give 10000005 plus that span. A missing or non-positive birth time leaves both
        // values 0 with their keys still true.
        ids.install_time.value = secs * 10000000ull + sx.stx_btime.tv_nsec / 100 + 116444736000000000ull;
    }
    struct statvfs vfs {};
    if (::statvfs(root.c_str(), &vfs) != 0)
        ids.volume_error = windows_error(errno);
    else
        ids.volume_serial = static_cast<std::uint32_t>(vfs.f_fsid & 0xFFFFFFFFu);
    return ids;
}

} // namespace bm::fp::sys

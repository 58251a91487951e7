#pragma once
// Where game folders may live and where they may never go, in this system's
// terms. The game-folder code was written against drive letters; this is the
// one place that maps those notions:
//
// Windows notion                          -> here
// drive roots A:\ .. Z:\                  -> search roots: the home folder, then the mount points of
//                                            real, user-visible filesystems from /proc/self/mountinfo
//                                            (QUILLANE_TESTS_SEARCH_ROOTS, ':'-separated, replaces them)
// same drive                              -> same st_dev of the nearest existing ancestors
// free clusters * bytes per cluster       -> statvfs f_bavail * f_frsize (what the caller may use)
// system and temporary folders            -> /, /usr, /etc, /bin, /sbin, /lib*, /boot, /dev, /proc,
//                                            /sys, /run, /var, $TMPDIR, /tmp (+ the Windows variables
//                                            when a Wine session sets them); inside /run and /var the
//                                            places players use stay allowed: /run/media, /var/home,
//                                            /var/mnt and the home folder
// (network filesystems: nfs, cifs, sshfs... are never search roots, and no scan stats their mount
//  points: a gone server blocks a stat; QUILLANE_TESTS_MOUNTINFO names a file that replaces
//  /proc/self/mountinfo)
// extended-length \\?\ paths              -> the path itself (PATH_MAX is 4096 here)

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace bm::platform {

// The folders discovery searches, home first, without duplicates.
std::vector<std::filesystem::path> search_roots();

// Mount points of /proc/self/mountinfo text whose filesystem holds user data
// (pseudo, virtual, container and network filesystems skipped), in file order.
std::vector<std::filesystem::path> mount_roots_from_mountinfo(std::string_view text);

// Mount points of network filesystems in /proc/self/mountinfo text, in file order.
std::vector<std::filesystem::path> network_mounts_from_mountinfo(std::string_view text);

// This process's network mount points; the table is parsed again only after
// it changed.
std::vector<std::filesystem::path> network_mount_points();

// The path is the mount point of a network filesystem or lies below one
// (of `mounts`, by default the current ones), decided from its spelling
// (absolute, normalised) and the mount table alone: nothing is asked of the
// path itself, whose stat may never return when the server is gone.
bool on_network_mount(const std::filesystem::path& p);
bool on_network_mount(const std::filesystem::path& p, const std::vector<std::filesystem::path>& mounts);

// True when both paths (or their nearest existing ancestors) are on one
// filesystem; false when either has no existing ancestor.
bool same_filesystem(const std::filesystem::path& a, const std::filesystem::path& b);

// Bytes available to the caller on the filesystem holding `p` (or its
// nearest existing ancestor); none when nothing up to the top exists or the
// query fails.
std::optional<std::uint64_t> free_bytes(const std::filesystem::path& p);

// True when the player may create `p` (or its missing part): its nearest
// existing ancestor is a folder this process may write into. Read-only
// filesystems count as not writable, also for root.
bool can_create_folder(const std::filesystem::path& p);

// Folders whose whole tree may never be a copy, move or install target, in
// a fixed order: the Windows variables first (TEMP and TMP only unless
// allow_temp), then this system's trees and temp folders (the temp ones only
// unless allow_temp). The filesystem root itself is refused separately by the
// callers, since every path lies inside it.
std::vector<std::filesystem::path> system_dirs(bool allow_temp);

// Places that may lie inside those trees and still hold a player's games:
// removable drives under /run/media, /var/home and /var/mnt (where
// image-based desktops keep what /home and /mnt link to) and the home
// folder, wherever it is. A place opens only what lies below it, and only
// inside a tree that is bigger than the place itself.
std::vector<std::filesystem::path> user_places_in_system_dirs();

} // namespace bm::platform

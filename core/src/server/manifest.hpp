#pragma once
// The game file list the server publishes for a release, the rule every path
// in it passes before it touches the disk, and the values derived from it.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace bm {

struct FileEntry {
    std::string path; // relative, '/'-separated
    std::uint64_t size = 0;
    std::string sha256; // 64 hex digits, either case
};

struct DownloadParams {
    std::uint64_t files = 4;
    std::uint64_t chunks = 6;
    std::uint64_t chunk_mb = 16;
    std::optional<std::uint64_t> connections;
};

struct PreferIps {
    bool enabled = false;
    std::map<std::string, std::vector<std::string>> groups;
    std::optional<std::uint64_t> probe_ms;
    std::optional<std::uint64_t> ttl_h;
    std::optional<std::uint64_t> updated_at;
};

struct Backup {
    std::string url;
    std::uint64_t size = 0;
};

struct Manifest {
    std::optional<std::uint32_t> version; // 2 enables extra-file handling and the full download
    std::optional<std::string> release;
    std::vector<std::string> sources;
    std::optional<DownloadParams> download;
    std::vector<FileEntry> files;
    std::vector<std::string> keep_paks;
    std::vector<std::string> keep_dlls;
    std::optional<Backup> backup;
    std::vector<std::string> remove;
    std::optional<PreferIps> prefer_ips;
};

// The download tuning after clamping.
struct EffectiveDownloadParams {
    std::uint64_t files = 4;
    std::uint64_t chunks = 6;
    std::uint64_t chunk_mb = 16;
    std::optional<std::uint64_t> connections;
};

// Refuses (CoreError::UnsafePath with the whole path) an empty or absolute
// path, NUL, '\\' or ':', an empty, "." or ".." part, a part ending in a blank
// or a dot, a part whose stem is a reserved device name, and a name of the
// launcher's own files (a part starting with ".quillane", a file name ending
// in ".part", ".part.json", ".tmp" or ".quillane-part"; ASCII case ignored).
Status check_safe_rel_path(std::string_view path);

// The one way to turn a manifest path into a file path below `base`. Never
// touches the file system.
Result<std::filesystem::path> safe_join(const std::filesystem::path& base, std::string_view path);

// The first problem of a manifest: CoreError::InvalidManifest, or
// CoreError::UnsafePath for a file path.
Status validate_manifest(const Manifest& m);

// Reads and checks a manifest from the bytes of a local file.
Result<Manifest> load_manifest_file(std::string_view bytes);

// The manifest's sources when it has any, else the configured ones plus the
// backup URL when that is new.
std::vector<std::string> effective_sources(const Manifest& m, const std::vector<std::string>& configured);

EffectiveDownloadParams effective_download_params(const Manifest& m);

// Sum of all file sizes (saturating at the largest 64-bit value).
std::uint64_t manifest_total_bytes(const Manifest& m);

// True for the paths a manifest may ask a synchronisation to delete: a
// ".pak" or ".sig" below the game's pak folder.
bool is_removable_pak_path(std::string_view path);

inline constexpr std::string_view kPaksDir = "MarrowgateGame/Content/Paks";
inline constexpr std::string_view kWin64Dir = "MarrowgateGame/Binaries/Win64";

} // namespace bm

template <> struct bm::json::Record<bm::FileEntry> {
    static constexpr std::string_view name = "FileEntry";
    static constexpr auto fields = std::tuple{required("path", &FileEntry::path), required("size", &FileEntry::size),
                                              required("sha256", &FileEntry::sha256)};
};

template <> struct bm::json::Record<bm::DownloadParams> {
    static constexpr std::string_view name = "DownloadParams";
    static constexpr auto fields = std::tuple{
        defaulted("files", &DownloadParams::files), defaulted("chunks", &DownloadParams::chunks),
        defaulted("chunk_mb", &DownloadParams::chunk_mb), optional("connections", &DownloadParams::connections)};
};

template <> struct bm::json::Record<bm::PreferIps> {
    static constexpr std::string_view name = "PreferIps";
    static constexpr auto fields =
        std::tuple{defaulted("enabled", &PreferIps::enabled), defaulted("groups", &PreferIps::groups),
                   optional("probe_ms", &PreferIps::probe_ms), optional("ttl_h", &PreferIps::ttl_h),
                   optional("updated_at", &PreferIps::updated_at)};
};

template <> struct bm::json::Record<bm::Backup> {
    static constexpr std::string_view name = "Backup";
    static constexpr auto fields = std::tuple{defaulted("url", &Backup::url), defaulted("size", &Backup::size)};
};

template <> struct bm::json::Record<bm::Manifest> {
    static constexpr std::string_view name = "Manifest";
    static constexpr auto fields =
        std::tuple{optional("version", &Manifest::version),      optional("release", &Manifest::release),
                   defaulted("sources", &Manifest::sources),     optional("download", &Manifest::download),
                   required("files", &Manifest::files),          defaulted("keep_paks", &Manifest::keep_paks),
                   defaulted("keep_dlls", &Manifest::keep_dlls), optional("backup", &Manifest::backup),
                   defaulted("remove", &Manifest::remove),       optional("prefer_ips", &Manifest::prefer_ips)};
};

#pragma once
// The launcher's own records inside a game folder: the verify cache, the
// resume record of a file downloaded in parts, and the managed marker.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace bm {

struct CacheEntry {
    std::uint64_t size = 0;
    std::uint64_t mtime_ns = 0; // last write, nanoseconds since 1970
    std::string sha256;         // lower-case hex when written by us
};

// `.quillane/verify-cache.json`: files hashed so far, by manifest path.
struct VerifyCache {
    std::unordered_map<std::string, CacheEntry> files;
    std::optional<std::string> release; // last release synchronised completely
};

// `<target>.part.json`: which parts of `<target>.part` are stored.
struct PartState {
    std::uint64_t size = 0;
    std::string sha256;
    std::uint64_t chunk_size = 0;
    std::vector<bool> done;
};

// `.quillane-managed`: an installation the launcher made or adopted.
struct ManagedInfo {
    std::optional<std::filesystem::path> source;
    std::uint64_t completed_at = 0; // seconds since 1970
    std::string launcher_version;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};

inline constexpr std::string_view kManagedLauncherVersion = "0.1.0";

// Readers: the whole file's bytes -> record, or CoreError::Json.
Result<VerifyCache> parse_verify_cache(std::string_view text);
Result<PartState> parse_part_state(std::string_view text);
Result<ManagedInfo> parse_managed_info(std::string_view text);

// Writers: compact JSON for the cache and the resume record, two-blank
// indented JSON for the marker (which fails on a source path that is not
// valid UTF-8 rather than writing a mangled one).
Result<std::string> verify_cache_to_json(const VerifyCache& c);
Result<std::string> part_state_to_json(const PartState& s);
Result<std::string> managed_info_to_json(const ManagedInfo& m);

} // namespace bm

template <> struct bm::json::Record<bm::CacheEntry> {
    static constexpr std::string_view name = "CacheEntry";
    static constexpr auto fields =
        std::tuple{required("size", &CacheEntry::size), required("mtime_ns", &CacheEntry::mtime_ns),
                   required("sha256", &CacheEntry::sha256)};
};

template <> struct bm::json::Codec<std::unordered_map<std::string, bm::CacheEntry>> {
    using Map = std::unordered_map<std::string, bm::CacheEntry>;
    static bool read(Reader& r, const Value& v, Map& out) {
        if (!v.is_object()) return r.fail_type(v, "a map");
        out.clear();
        out.reserve(v.size());
        for (const auto& [k, item] : v.items()) {
            auto scope = r.enter_key(k);
            bm::CacheEntry e;
            if (!read_value(r, item, e)) return false;
            out.insert_or_assign(k, std::move(e));
        }
        return true;
    }
    static OValue write(const Map& m) {
        OValue o = OValue::object();
        for (const auto& [k, e] : m)
            o[k] = to_value(e);
        return o;
    }
};

template <> struct bm::json::Record<bm::VerifyCache> {
    static constexpr std::string_view name = "VerifyCache";
    static constexpr auto fields =
        std::tuple{defaulted("files", &VerifyCache::files), optional("release", &VerifyCache::release)};
};

template <> struct bm::json::Record<bm::PartState> {
    static constexpr std::string_view name = "PartState";
    static constexpr auto fields =
        std::tuple{required("size", &PartState::size), required("sha256", &PartState::sha256),
                   required("chunk_size", &PartState::chunk_size), required("done", &PartState::done)};
};

template <> struct bm::json::Record<bm::ManagedInfo> {
    static constexpr std::string_view name = "ManagedInfo";
    static constexpr auto fields =
        std::tuple{optional("source", &ManagedInfo::source), required("completed_at", &ManagedInfo::completed_at),
                   required("launcher_version", &ManagedInfo::launcher_version),
                   defaulted("files", &ManagedInfo::files), defaulted("bytes", &ManagedInfo::bytes)};
};

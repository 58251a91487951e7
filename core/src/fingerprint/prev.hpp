#pragma once
// The device fingerprint that the server last accepted, as kept in
// fp-prev.json: a format version, when it was taken, and the identifiers by
// name. Only the record lives here; the fingerprint code stores and compares.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace bm {

struct Prev {
    std::uint32_t v = 0;
    std::uint64_t at = 0;                    // seconds since 1970
    std::map<std::string, json::Value> snap; // names in ascending byte order

    bool operator==(const Prev&) const = default;
};

Result<Prev> read_prev(std::string_view text);
// Compact JSON: v, at, snap.
std::string write_prev(const Prev& prev);

} // namespace bm

template <> struct bm::json::Record<bm::Prev> {
    static constexpr std::string_view name = "Prev";
    static constexpr auto fields = std::tuple{
        required("v", &Prev::v),
        required("at", &Prev::at),
        required("snap", &Prev::snap),
    };
};

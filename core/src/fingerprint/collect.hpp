#pragma once
// One device-fingerprint collection: both native collectors run under one
// process-wide lock, their texts parsed and checked. A run's first collection
// is kept in a write-once cache that readers wait for with a bound; a fresh
// collection bypasses it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace bm {

struct FingerprintResult {
    json::Value items = json::Value::object();
    json::Value errors = json::Value::object();
    std::optional<json::Value> fp2;
    std::optional<std::string> fp2_error;
    std::uint64_t elapsed_ms = 0;

    bool operator==(const FingerprintResult&) const = default;
};

// A collection or its error text.
using FingerprintOutcome = std::expected<FingerprintResult, std::string>;

// The native entry points as the collection calls them; members left empty
// are the native ones (tests give fakes).
struct FingerprintCollectors {
    std::function<int(char* values, std::size_t values_size, char* reasons, std::size_t reasons_size)> collect1;
    std::function<std::uint32_t(char* json, std::uint32_t json_cap)> collect2;
};

// A fresh collection.
FingerprintOutcome collect_fingerprint(const FingerprintCollectors& collectors = {});

// The collection of one launcher run, collected once in the background.
class FingerprintCollection {
  public:
    explicit FingerprintCollection(FingerprintCollectors collectors = {});

    // Starts the background collection once and returns at once.
    void start();
    // The run's collection, started if it was not; an error when it is not
    // ready within `timeout`. Each caller gets a copy.
    FingerprintOutcome get(std::chrono::nanoseconds timeout);
    // A fresh collection with the same collectors, bypassing the cache.
    FingerprintOutcome collect_fresh() const { return collect_fingerprint(collectors_); }

  private:
    struct Cache;
    FingerprintCollectors collectors_;
    // Shared with the collecting thread, which may outlive this object.
    std::shared_ptr<Cache> cache_;
};

std::expected<std::string, std::string> read_c_string(const char* buffer, std::size_t capacity);
FingerprintOutcome parse_items_errors(std::string_view values_text, std::string_view reasons_text,
                                      std::uint64_t elapsed_ms);
std::expected<json::Value, std::string> parse_fp2(std::string_view text);
bool fp2_shape_ok(const json::Value& value, int depth);

std::string fp_error_code(std::string_view error_text);
// A JSON reader's syntax fault as position and kind, without the input it
// quotes (these texts reach logs, the context and reports).
std::string json_fault(const CoreError& error);
bool is_hex32(std::string_view text);
bool has_readable_item(const FingerprintResult& result);

// Size in bytes of the compact JSON text (sorted keys, no white space).
std::size_t compact_size(const json::Value& value);

} // namespace bm

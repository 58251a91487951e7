/*
 * Reduces a collection result to a JSON summary: items whose value is a string are listed by name,
 * arrays as the name with their length, other non-null values are copied into counts, and
 * collector 2 is given by its compact size and section names, or its error, or null.
 */
#include "fingerprint/summary.hpp"

#include <fmt/format.h>

namespace bm {

json::Value fingerprint_summary(const FingerprintResult& result) {
    json::Value present = json::Value::array();
    json::Value counts = json::Value::object();
    if (result.items.is_object()) {
        for (const auto& [name, value] : result.items.items()) {
            if (value.is_null()) continue;
            // An array named "disks" with three members is listed as "disks×3".
            if (value.is_string())
                present.push_back(name);
            else if (value.is_array())
                present.push_back(fmt::format("{}\u00d7{}", name, value.size()));
            else
                counts[name] = value;
        }
    }
    json::Value fp2 = nullptr;
    if (result.fp2) {
        json::Value groups = json::Value::array();
        if (result.fp2->is_object())
            for (const auto& [name, value] : result.fp2->items())
                groups.push_back(name);
        // Only the section names and the size of the compact encoding are kept, never the
        // contents.
        fp2 = {{"bytes", compact_size(*result.fp2)}, {"groups", std::move(groups)}};
    } else if (result.fp2_error) {
        fp2 = {{"error", *result.fp2_error}};
    }
    return {{"counts", std::move(counts)},
            {"fp2", std::move(fp2)},
            {"missing", result.errors},
            {"ms", result.elapsed_ms},
            {"present", std::move(present)}};
}

} // namespace bm

/*
 * Turns a collection into the request's device fields: a short code for a failed or empty
 * collection, otherwise a document with items, errors, optional fp2 and a "prev" block naming keys
 * whose values changed since the stored snapshot. Snapshots keep only string or array items and
 * fp2 hash leaves flattened to dotted paths.
 */
#include "fingerprint/fields.hpp"

#include <algorithm>

namespace bm {

json::Value device_fields(const FingerprintOutcome& outcome, std::string_view label, const std::optional<Prev>& prev) {
    if (!outcome) return json::Value{{"device_fp_err", fp_error_code(outcome.error())}};
    if (!has_readable_item(*outcome)) return json::Value{{"device_fp_err", "all_missing"}};
    json::Value doc = fingerprint_document(*outcome, label);
    if (prev) {
        const auto changed = changed_keys(prev->snap, fingerprint_snapshot(*outcome));
        json::Value items = json::Value::object();
        // The "prev" items carry previous item values only, without fp2 keys.
        for (const auto& [key, value] : prev->snap)
            if (!key.starts_with("fp2.")) items[key] = value;
        // "prev" is added only when at least one key changed.
        if (!changed.empty()) doc["prev"] = json::Value{{"at", prev->at}, {"changed", changed}, {"items", items}};
    }
    // Drops fp2 first, then prev, each only if still over the cap; a 13000-byte document whose fp2
    // is 2000 bytes loses only fp2. A document still over the cap is sent as it is.
    for (const char* optional : {"fp2", "prev"})
        if (compact_size(doc) > kDocumentCap) doc.erase(optional);
    return json::Value{{"device_fp", std::move(doc)}};
}

json::Value fingerprint_document(const FingerprintResult& result, std::string_view label) {
    json::Value doc = {
        {"v", 1}, {"fp", "fp1"}, {"dll", std::string(label)}, {"items", result.items}, {"errors", result.errors}};
    if (result.fp2) doc["fp2"] = *result.fp2;
    return doc;
}

FingerprintSnapshot fingerprint_snapshot(const FingerprintResult& result) {
    FingerprintSnapshot snap;
    if (result.items.is_object())
        for (const auto& [name, value] : result.items.items())
            if (value.is_string() || value.is_array()) snap[name] = value;
    if (result.fp2) flatten_fp2_hashes(*result.fp2, "fp2", snap);
    return snap;
}

std::vector<std::string> changed_keys(const FingerprintSnapshot& previous, const FingerprintSnapshot& current) {
    std::vector<std::string> changed;
    // The std::map iterates in ascending key order, which gives the sorted result.
    for (const auto& [key, value] : previous)
        if (auto it = current.find(key); it != current.end() && it->second != value) changed.push_back(key);
    return changed;
}

// Under "fp2", {"gpu":{"id":<32-hex text>}} gives the key "fp2.gpu.id". An array is kept whole
// only if non-empty and every element is a hash, and is never descended into; other values are
// dropped.
void flatten_fp2_hashes(const json::Value& value, const std::string& path, FingerprintSnapshot& snapshot) {
    auto hash = [](const json::Value& v) { return v.is_string() && is_hex32(v.get_ref<const std::string&>()); };
    if (hash(value)) {
        snapshot[path] = value;
    } else if (value.is_array()) {
        if (!value.empty() && std::all_of(value.begin(), value.end(), hash)) snapshot[path] = value;
    } else if (value.is_object()) {
        for (const auto& [key, member] : value.items())
            flatten_fp2_hashes(member, std::string(path).append(".").append(key), snapshot);
    }
}

} // namespace bm

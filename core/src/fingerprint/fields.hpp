#pragma once
// The device fields of the login request and the device report: the
// fingerprint document under "device_fp" or a short code under
// "device_fp_err"; and the snapshot of hashes kept as the previous one.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "fingerprint/collect.hpp"
#include "fingerprint/prev.hpp"

namespace bm {

// Item name or "fp2.<path>" to a hash text or an array of hash texts.
using FingerprintSnapshot = std::map<std::string, json::Value>;

// Largest document, in compact bytes, before optional members are dropped.
inline constexpr std::size_t kDocumentCap = 12000;

json::Value device_fields(const FingerprintOutcome& outcome, std::string_view label, const std::optional<Prev>& prev);
json::Value fingerprint_document(const FingerprintResult& result, std::string_view label);
FingerprintSnapshot fingerprint_snapshot(const FingerprintResult& result);
// Keys both snapshots hold with unequal values, in ascending order; a key
// that appeared or disappeared is no change.
std::vector<std::string> changed_keys(const FingerprintSnapshot& previous, const FingerprintSnapshot& current);
void flatten_fp2_hashes(const json::Value& value, const std::string& path, FingerprintSnapshot& snapshot);

} // namespace bm

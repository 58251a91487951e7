#pragma once
// A collection described for diagnosis without any hash value: names, counts,
// reasons, timing and collector 2's size and sections.

#include "base/json.hpp"
#include "fingerprint/collect.hpp"

namespace bm {

json::Value fingerprint_summary(const FingerprintResult& result);

} // namespace bm

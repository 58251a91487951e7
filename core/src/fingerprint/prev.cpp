/*
 * Converts a Prev to and from JSON text through the json library's conversions.
 */
#include "fingerprint/prev.hpp"

namespace bm {

Result<Prev> read_prev(std::string_view text) { return json::from_text<Prev>(text); }

std::string write_prev(const Prev& prev) { return json::to_text(prev); }

} // namespace bm

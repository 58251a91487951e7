/*
 * Converts the launcher's folder records to and from JSON text through the shared json reader and
 * writer. Only the marker's writer indents its output by two, and it replaces the writer's own
 * failure with an error of its own.
 */
#include "files/folder_records.hpp"

namespace bm {

Result<VerifyCache> parse_verify_cache(std::string_view text) { return json::from_text<VerifyCache>(text); }
Result<PartState> parse_part_state(std::string_view text) { return json::from_text<PartState>(text); }
Result<ManagedInfo> parse_managed_info(std::string_view text) { return json::from_text<ManagedInfo>(text); }

Result<std::string> verify_cache_to_json(const VerifyCache& c) { return json::dump_checked(json::to_value(c)); }
Result<std::string> part_state_to_json(const PartState& s) { return json::dump_checked(json::to_value(s)); }

Result<std::string> managed_info_to_json(const ManagedInfo& m) {
    auto text = json::dump_checked(json::to_value(m), 2);
    // The writer's own error text is dropped in favour of one that names the path, the field the
    // header ties this failure to.
    if (!text) return fail(CoreError::json("path contains invalid UTF-8 characters"));
    return text;
}

} // namespace bm

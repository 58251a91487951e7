#pragma once
// What a problem report would contain, for the page before it is sent: the
// list of entries, and the redacted end of one listed entry.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "report/items.hpp"
#include "report/redact.hpp"

namespace bm {

inline constexpr std::size_t kPreviewLines = 30;
inline constexpr std::uint64_t kPreviewWindowBytes = 65'536;

struct PreviewEntry {
    std::string name;
    std::optional<std::uint64_t> size;     // none: generated at upload
    std::optional<std::uint64_t> included; // none: generated at upload
    bool truncated = false;
    std::string purpose;
};

// {"name","size","included","truncated","purpose"} in this order; an absent
// number is null.
json::OValue preview_entry_json(const PreviewEntry& e);
json::OValue preview_entries_json(const std::vector<PreviewEntry>& entries);

std::vector<PreviewEntry> preview_entries_from_items(const std::vector<ReportItem>& items);

// report-info.json, the collected items, then logs/windows-events.txt when
// PowerShell is there to gather it (the archive holds that entry only when
// some event was found). An empty log folder path stands for none (no game
// logs, settings or crash files).
std::vector<PreviewEntry> report_preview_items(const std::filesystem::path& log_dir,
                                               const std::filesystem::path& crash_dir, bool include_crash,
                                               const std::optional<std::filesystem::path>& game_dir);

// The last `max_lines` lines of the named entry's tail, decoded and redacted
// (by `rules`, which carry the launcher's known secrets) as the archive holds
// it. The name is only ever looked up among the entries the same inputs
// list; nothing else is opened. Fails with config "no such item: {name}" or
// the read's io error.
Result<std::string> preview_report_item(const std::filesystem::path& log_dir, const std::filesystem::path& crash_dir,
                                        bool include_crash, const std::optional<std::filesystem::path>& game_dir,
                                        std::string_view name, std::size_t max_lines,
                                        const RedactionRules& rules = redaction_rules());

} // namespace bm

#pragma once
// "report-info.json", the first entry of every report archive: the report,
// the player's machine, the game folder, the network and the launcher's own
// state, and what the archive holds and what it left out. Every object, at
// any depth, has its keys in byte order.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "report/items.hpp"
#include "report/records.hpp"
#include "server/probes.hpp"

namespace bm {

// The values a report gathers once and writes into the document of every
// archive pass.
// An aggregate: its implicit constructor only default-constructs members that
// do not throw.
// NOLINTNEXTLINE(bugprone-exception-escape)
struct ReportFacts {
    std::string note; // trimmed, redacted, 500 characters at most
    std::string game_version;
    json::Value system;                                      // the seven system members, "unknown" where absent
    json::Value patch_files;                                 // the patch inventory's JSON form
    std::optional<std::vector<std::string>> runtime_missing; // none: not looked for
    json::Value windows;                                     // null: diagnostics off
    std::vector<std::string> hosts_lines;
    std::optional<ProbeResult> backend_tcp;
    std::optional<ProbeResult> backend_http;
    std::optional<std::vector<std::pair<std::uint16_t, ProbeResult>>> relay; // none: no relay address
    std::vector<std::string> launcher_log_tail;                              // redacted
    std::vector<SkippedFile> crash_skipped;
    std::optional<std::string> crash_dir_name;
};

// The document of one archive pass, as of `now`; takes a fresh, redacted
// copy of the launcher context.
json::Value build_report_info(const ReportRequest& request, const ReportFacts& facts,
                              const std::vector<ReportItem>& files, const std::vector<SkippedFile>& unreadable,
                              const std::vector<std::string>& dropped, std::chrono::system_clock::time_point now);

// The document as the archive stores it: two blanks per level, UTF-8 as it
// is, no final line feed.
std::string report_info_text(const json::Value& document);

} // namespace bm

#pragma once
// One problem report, from the request to the size-limited archive on disk
// and the summary that travels with its upload.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "platform/process.hpp"
#include "report/netprobe.hpp"
#include "report/records.hpp"

namespace bm {

inline constexpr std::uint64_t kReportArchiveLimit = 15'728'640;
inline constexpr std::size_t kReportNoteChars = 500;

struct BuiltReport {
    std::filesystem::path zip_path;
    std::string note;         // as written into the document: trimmed, redacted, 500 characters at most
    std::string game_version; // four numbers joined by dots, or "unknown"
    json::Value info;         // the summary sent as the upload's "info"
};

// What tests replace: the archive limit, the clock of the document and
// where PowerShell is.
struct ReportBuildOptions {
    std::uint64_t archive_limit = kReportArchiveLimit;
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
    std::function<std::optional<std::filesystem::path>()> powershell = [] { return platform::find_powershell(); };
};

// Collects, redacts and stages everything in a work folder of its own inside
// the request's work_dir (gone again on return, whatever the outcome), then
// writes the archive, dropping one item at a time until it fits the limit.
// After a failure other than REPORT_TOO_LARGE a partly written archive may
// remain; the caller deletes it.
Result<BuiltReport> build_report(const ReportRequest& request, const std::filesystem::path& zip_path,
                                 const ReportBuildOptions& options = {});
// The body of build_report in an existing, empty work folder, with the note
// already prepared.
Result<BuiltReport> build_report_zip(const ReportRequest& request, const std::filesystem::path& zip_path,
                                     const std::string& note, const std::filesystem::path& work,
                                     const ReportBuildOptions& options = {});

// The host (brackets of an IPv6 literal removed) and port of a URL: the
// explicit port, else 443 for "https" and 80 for anything else; none when
// the text does not read as a URL (parse_url).
std::optional<ServerHostPort> host_port_of_url(std::string_view url);

} // namespace bm

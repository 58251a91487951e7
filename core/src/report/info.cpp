/*
 * Assembles the report-info document from the request, the once-gathered facts and the archive
 * pass's own lists. build_report_info is called again on each pass, with the items still listed,
 * the unreadable ones and the names dropped so far. It takes a fresh, redacted launcher context
 * each time. Keys are assigned in byte order, and report_info_text renders the result for the
 * archive.
 */
#include "report/info.hpp"

#include <array>

#include "launch/gamelogs.hpp"
#include "report/redact.hpp"
#include "services/context.hpp"

namespace bm {

namespace {

// An absent probe becomes JSON null rather than an object; a present one goes through to_sorted so
// its keys stay in byte order.
json::Value probe_json(const std::optional<ProbeResult>& probe) {
    if (!probe) return nullptr;
    return json::to_sorted(json::to_value(*probe));
}

// An empty list gives an empty array, not null.
json::Value skipped_json(const std::vector<SkippedFile>& files) {
    json::Value out = json::Value::array();
    for (const auto& f : files)
        out.push_back({{"name", f.name}, {"reason", f.reason}, {"size", f.size}});
    return out;
}

json::Value file_json(const ReportItem& item) {
    return {{"included", item.included},
            {"name", item.name},
            {"original_name", item.original_name},
            {"size", item.size},
            {"truncated", item.truncated}};
}

// Null both when no relay was probed and when the port has no result; the first pair with that
// port is used.
json::Value relay_json(const ReportFacts& facts, std::uint16_t port) {
    if (!facts.relay) return nullptr;
    for (const auto& [p, result] : *facts.relay)
        if (p == port) return probe_json(result);
    return nullptr;
}

json::Value strings_json(const std::vector<std::string>& texts) {
    json::Value out = json::Value::array();
    for (const auto& t : texts)
        out.push_back(t);
    return out;
}

} // namespace

json::Value build_report_info(const ReportRequest& request, const ReportFacts& facts,
                              const std::vector<ReportItem>& files, const std::vector<SkippedFile>& unreadable,
                              const std::vector<std::string>& dropped, std::chrono::system_clock::time_point now) {
    json::Value doc = json::Value::object();
    // "included" is true only when crash files were requested and a crash folder was actually
    // found; "dir" is null without one.
    doc["crash"] = {{"dir", facts.crash_dir_name ? json::Value(*facts.crash_dir_name) : json::Value(nullptr)},
                    {"included", request.include_crash && facts.crash_dir_name.has_value()},
                    {"skipped", skipped_json(facts.crash_skipped)}};
    // Names in removal order, one per oversized pass.
    doc["dropped_to_fit_size"] = strings_json(dropped);
    json::Value listed = json::Value::array();
    for (const auto& item : files)
        listed.push_back(file_json(item));
    doc["files"] = std::move(listed);
    doc["game_dir_found"] = request.game_dir.has_value();
    doc["game_version"] = facts.game_version;
    // The time comes from the caller, so a test can fix it through ReportBuildOptions::now.
    doc["generated_at_utc"] = format_utc_timestamp(now);
    doc["hosts_lines"] = strings_json(facts.hosts_lines);
    doc["kind"] = std::string(kind_text(request.kind));
    // Snapshotted and redacted with the request's known secrets on every call, so each pass may
    // record a newer context.
    doc["launcher_context"] =
        redact_value(context_snapshot(), redaction_rules().with_known_secrets(request.known_secrets));
    doc["launcher_log_tail"] = strings_json(facts.launcher_log_tail);
    doc["launcher_version"] = request.launcher_version;
    doc["logged_in"] = request.logged_in;
    doc["network"] = {{"backend_http", probe_json(facts.backend_http)},
                      {"backend_tcp", probe_json(facts.backend_tcp)},
                      {"relay_tcp_443", relay_json(facts, 443)},
                      {"relay_tcp_80", relay_json(facts, 80)},
                      {"relay_tcp_8080", relay_json(facts, 8080)}};
    doc["note"] = facts.note;
    doc["patch_files"] = facts.patch_files;
    // Null means runtimes were not looked for (diagnostics off or no game folder); an empty array
    // means none were missing.
    doc["runtime_missing"] = facts.runtime_missing ? strings_json(*facts.runtime_missing) : json::Value(nullptr);
    doc["schema"] = 1;
    doc["system"] = facts.system;
    doc["unreadable"] = skipped_json(unreadable);
    // Null when diagnostics were off.
    doc["windows"] = facts.windows;
    return doc;
}

std::string report_info_text(const json::Value& document) { return json::dump_pretty(document); }

} // namespace bm

#pragma once
// The problem report's command and its job: the arguments are checked and
// one report runs at a time; the job builds the archive, uploads it with
// "report-progress" events, retries once after a network failure and
// answers the report code the server assigned.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "platform/http.hpp"
#include "report/records.hpp"
#include "server/api.hpp"
#include "shell/shell.hpp"

namespace bm::commands {

// The payload of "report-progress": phase "collecting", "uploading" or
// "done"; done and total are the archive's bytes while uploading, else 0.
struct ReportProgress {
    std::string phase;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
};

struct ReportJobInput {
    shell::AppHandle app;
    std::string server;                                         // base URL without a trailing '/'
    std::string note;                                           // trimmed
    std::optional<std::filesystem::path> logs_dir;              // none: no game files are sent
    std::expected<std::filesystem::path, std::string> data_dir; // or the text of its failure
    std::optional<std::filesystem::path> game_dir;
    Token token;
    bool include_crash = false;
    Kind kind = Kind::Hang;
    // Login codes and tokens of this run besides `token`; the archive
    // carries none of them.
    std::vector<std::string> own_secrets;
};

// The job's waits; tests shorten them.
struct ReportJobTimings {
    std::chrono::milliseconds relay_wait{3000};
    std::chrono::milliseconds retry_delay{2000};
    std::chrono::milliseconds progress_interval{100};
    // The upload's own agent settings; none: the upload's defaults.
    std::optional<platform::HttpAgentOptions> upload_agent;
};

// The report code, or the failure text for the page. Deletes the archive
// after every outcome; logs its progress and outcome.
std::expected<std::string, std::string> report_submit_job(ReportJobInput input, const ReportJobTimings& timings = {});

} // namespace bm::commands

template <> struct bm::json::Record<bm::commands::ReportProgress> {
    static constexpr std::string_view name = "ReportProgress";
    static constexpr auto fields = std::tuple{required("phase", &commands::ReportProgress::phase),
                                              required("done", &commands::ReportProgress::done),
                                              required("total", &commands::ReportProgress::total)};
};

// The problem report: the page's command and the job that builds, uploads
// and deletes the archive.
#include "commands/report_submit.hpp"

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/version.hpp"
#include "commands/events.hpp"
#include "commands/handlers.hpp"
#include "commands/runtime.hpp"
#include "launch/gamelogs.hpp"
#include "platform/clock.hpp"
#include "report/build.hpp"
#include "report/hosts.hpp"
#include "server/endpoints.hpp"
#include "server/report_upload.hpp"
#include "services/background.hpp"
#include "services/log.hpp"
#include "signin.hpp"

namespace bm::commands {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How many trailing launcher log lines log_tail puts into the request.
constexpr std::size_t kLauncherLogTailLines = 1500;

// Every "report-progress" event goes out through here.
void send_progress(const shell::AppHandle& app, std::string phase, std::uint64_t done, std::uint64_t total) {
    emit_event(app, "report-progress", json::to_value(ReportProgress{std::move(phase), done, total}));
}

// The relay address from the server's hosts answer, when it comes within
// `wait`; a later answer is dropped by the lookup thread itself.
std::optional<std::string> lookup_relay(const std::string& server, std::chrono::milliseconds wait) {
    // Shared so the lookup task keeps the promise alive: after a timeout this function returns,
    // and the task's later set_value lands in a promise that nobody reads.
    auto channel = std::make_shared<std::promise<std::optional<std::string>>>();
    auto answer = channel->get_future();
    auto started = start_background("hosts lookup", [server, channel] {
        hosts_config_task(ApiClient(server),
                          [channel](std::optional<std::string> ip) { channel->set_value(std::move(ip)); });
    });
    // A failed start and an answer later than wait (relay_wait, 3 s by default) both give no
    // relay.
    if (!started || answer.wait_for(wait) != std::future_status::ready) return std::nullopt;
    try {
        return answer.get();
    } catch (const std::future_error&) { // the lookup ended without an answer
        return std::nullopt;
    }
}

// "uploading" at most once per interval, and always for the last byte. The
// time carries over from one upload attempt to the next.
class UploadProgress {
  public:
    // last_ starts one second back, so the first call sends at once.
    UploadProgress(shell::AppHandle app, std::chrono::milliseconds interval)
        : app_(std::move(app)), interval_(interval), last_(Clock::now() - std::chrono::seconds(1)) {}

    void operator()(std::uint64_t done, std::uint64_t total) {
        const std::lock_guard lock(mu_);
        const auto now = Clock::now();
        // The last byte is never throttled: total 1000 and done 1000 send even 10 ms after the
        // previous event.
        if (now - last_ < interval_ && done != total) return;
        last_ = now;
        send_progress(app_, "uploading", done, total);
    }

  private:
    shell::AppHandle app_;
    std::chrono::milliseconds interval_;
    std::mutex mu_;
    Clock::time_point last_;
};

Result<std::string> build_and_upload(const ReportJobInput& input, const ReportRequest& request,
                                     const fs::path& zip_path, const ReportJobTimings& timings) {
    auto built = build_report(request, zip_path);
    if (!built) return fail(std::move(built.error()));
    const ReportMeta meta{std::string(kind_text(input.kind)), built->note, std::string(kLauncherVersion),
                          built->game_version, built->info};
    // Shared so that every copy of the callback uses one UploadProgress and its last_ across both
    // upload attempts.
    auto progress = std::make_shared<UploadProgress>(input.app, timings.progress_interval);
    const ReportProgressFn on_progress = [progress](std::uint64_t done, std::uint64_t total) {
        (*progress)(done, total);
    };

    std::error_code ec;
    // The size is only for the log; when it cannot be read, 0 is logged.
    const auto size = fs::file_size(zip_path, ec);
    app_log(fmt::format("feedback report: zip {} bytes", ec ? 0 : size));
    const ApiClient client(input.server);
    auto code = submit_report(client, input.token, zip_path, meta, on_progress, timings.upload_agent);
    // Only a Network failure is retried, once, after retry_delay, with the same archive and
    // progress callback; any other failure is returned as it is.
    if (!code && code.error().is(CoreError::Kind::Network)) {
        app_log(fmt::format("feedback report upload failed ({}), retrying once", app::api_error_text(code.error())));
        std::this_thread::sleep_for(timings.retry_delay);
        code = submit_report(client, input.token, zip_path, meta, on_progress, timings.upload_agent);
    }
    return code;
}

} // namespace

std::expected<std::string, std::string> report_submit_job(ReportJobInput input, const ReportJobTimings& timings) {
    // The start time in milliseconds names the archive; a failure to get the data folder returns
    // before anything is written.
    const std::uint64_t started_ms = platform::unix_millis();
    if (!input.data_dir) return std::unexpected(input.data_dir.error());
    const fs::path work_dir = *input.data_dir / "report-tmp";
    std::error_code ec;
    fs::create_directories(work_dir, ec);
    if (ec) return std::unexpected(ec.message());
    const fs::path zip_path = work_dir / fmt::format("report-{}.zip", started_ms);

    // Sent before the relay lookup, which can wait up to relay_wait.
    send_progress(input.app, "collecting", 0, 0);
    ReportRequest request;
    request.relay_ip = lookup_relay(input.server, timings.relay_wait);
    request.note = input.note;
    request.launcher_version = kLauncherVersion;
    // Without a game log folder the report carries the launcher's own part.
    if (input.logs_dir) {
        request.logs_dir = *input.logs_dir;
        request.crashes_dir = crash_dir(*input.logs_dir);
    }
    request.hosts_file = hosts_file_path();
    request.server = input.server;
    request.launcher_log_tail = log_tail(kLauncherLogTailLines);
    request.work_dir = work_dir;
    request.game_dir = input.game_dir;
    request.include_crash = input.include_crash;
    request.logged_in = input.token.has_value();
    request.known_secrets = input.own_secrets;
    // The session token joins the run's own secrets so the archive leaves it out as well.
    if (input.token) request.known_secrets.push_back(*input.token);
    request.with_diagnostics = true;
    request.kind = input.kind;

    auto outcome = build_and_upload(input, request, zip_path, timings);
    // A failed removal is ignored; ec is reused here only to keep it from throwing.
    fs::remove(zip_path, ec); // also after a failed build: nothing of it stays
    if (!outcome) {
        app_log(fmt::format("feedback report failed: {}", app::api_error_text(outcome.error())));
        // The log gets api_error_text, while the page gets error_to_ui_string.
        return std::unexpected(error_to_ui_string(outcome.error()));
    }
    app_log(fmt::format("feedback report uploaded: {}", *outcome));
    return std::move(*outcome);
}

Reply report_submit(Call& call, const AppStateRef& state) {
    auto kind_arg = call.arg<std::string>("kind");
    if (!kind_arg) return std::unexpected(kind_arg.error());
    auto note_arg = call.arg<std::string>("note");
    if (!note_arg) return std::unexpected(note_arg.error());
    auto include_crash = call.arg<bool>("includeCrash");
    if (!include_crash) return std::unexpected(include_crash.error());
    auto& app = *state;

    const auto kind = kind_from_text(*kind_arg);
    if (!kind) return std::unexpected(std::string("PARAM: bad kind"));
    std::string note(trim_white_space(*note_arg));
    if (note.empty()) return std::unexpected(std::string("NOTE_REQUIRED"));
    // The limit is measured with utf8_length, not the string's byte size.
    if (utf8_length(note) > kReportNoteChars) return std::unexpected(std::string("NOTE_TOO_LONG"));
    // One report at a time, independently of the game-folder busy flag; the
    // submission that set the flag clears it, whatever its outcome.
    if (app.report_running.exchange(true)) return std::unexpected(std::string(app::kBusy));
    // Clears the flag on every return path; clear() nulls the pointer, so the explicit clear and
    // the destructor reset it only once.
    struct RunningFlag {
        std::atomic<bool>* flag;
        void clear() {
            if (flag != nullptr) std::exchange(flag, nullptr)->exchange(false);
        }
        ~RunningFlag() { clear(); }
    } running{&app.report_running};

    // Positional in ReportJobInput's order; data_dir, game_dir and token start as placeholders and
    // are filled below.
    ReportJobInput input{call.app,
                         std::string(server_base(app.config)),
                         std::move(note),
                         game_log_dir(),
                         std::unexpected(std::string()),
                         std::nullopt,
                         std::nullopt,
                         *include_crash,
                         *kind};
    if (auto data_dir = call.app.data_dir())
        input.data_dir = std::move(*data_dir);
    else
        input.data_dir = std::unexpected(data_dir.error().display());
    input.token = app.token_store->get();
    input.own_secrets = app.own_secrets();
    input.game_dir = app::current_game_dir(app);

    // The job runs on a worker with the default timings; input is moved into it.
    auto code = run_job([input = std::move(input)]() mutable { return report_submit_job(std::move(input)); });
    // Cleared as soon as the job returns, before the reply and the "done" event, so a new report
    // can start.
    running.clear();
    if (!code) return std::unexpected(std::move(code.error()));
    // The first check covers run_job's own failure, this one the job's failure text.
    if (!*code) return std::unexpected(std::move(code->error()));
    send_progress(call.app, "done", 0, 0);
    return json::OValue(std::move(**code));
}

} // namespace bm::commands

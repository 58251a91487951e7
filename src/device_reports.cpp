#include "device_reports.hpp"

#include <fmt/format.h>

#include "fingerprint/device_report.hpp"
#include "fingerprint/fields.hpp"
#include "fingerprint/prev_store.hpp"
#include "server/api.hpp"
#include "services/background.hpp"
#include "services/log.hpp"

namespace bm::app {

namespace {

// How one road tells the server's answer apart in its log.
void log_outcome(const Status& sent, const DevicePayload& payload, std::string_view road, std::string_view accepted) {
    if (sent) {
        app_log(accepted);
        save_previous_fingerprint(payload);
    } else if (sent.error().is(CoreError::Kind::Api)) {
        app_log(fmt::format("{}: {} (ignored)", road, sent.error().text));
    } else {
        app_log(fmt::format("{} failed (ignored): {}", road, sent.error().display()));
    }
}

void start_recheck_thread(std::string server_base, std::string token) {
    auto started = start_background("fingerprint recheck", [base = std::move(server_base), t = std::move(token)] {
        fingerprint_recheck_task(base, t);
    });
    if (!started) app_log(fmt::format("fingerprint recheck failed (ignored): {}", started.error().display()));
}

} // namespace

void device_report_task(const ApiClient& client, const std::string& token) {
    // A collection that is late or failed still reports, with its error code.
    const DevicePayload payload = build_device_report(get_fingerprint(kReportWait));
    log_outcome(client.register_device(token, payload.fields), payload, "device report", "device report: ok");
}

void fingerprint_recheck_task(const std::string& server_base, const std::string& token) {
    const FingerprintOutcome outcome = collect_fingerprint();
    if (!outcome) {
        app_log(fmt::format("fingerprint recheck: unavailable ({})", outcome.error()));
        return;
    }
    if (!has_readable_item(*outcome)) {
        app_log("fingerprint recheck: no item readable");
        return;
    }
    if (const auto previous = load_previous_fingerprint();
        previous && changed_keys(previous->snap, fingerprint_snapshot(*outcome)).empty()) {
        app_log("fingerprint recheck: unchanged");
        return;
    }
    const DevicePayload payload = build_device_report(outcome);
    const ApiClient client(server_base);
    log_outcome(client.register_device(token, payload.fields), payload, "fingerprint recheck",
                "fingerprint recheck: reported");
}

FingerprintHooks device_report_hooks() {
    return FingerprintHooks{
        .prev_store_new = [](const std::filesystem::path& data_dir) { set_prev_store(prev_store_new(data_dir)); },
        .start_fingerprint_collection = [] { start_fingerprint_collection(); },
        .fingerprint_collect_task = [] { fingerprint_collect_task(); },
        .device_report_task = [](const ApiClient& client,
                                 const std::string& token) { device_report_task(client, token); },
        .login_device_report =
            [] {
                DevicePayload payload = build_device_report(get_fingerprint(kReportWait));
                return LoginDeviceReport{std::move(payload.fields), std::move(payload.prev)};
            },
        .save_previous_fingerprint =
            [](const Prev& snapshot) {
                save_previous_fingerprint(DevicePayload{json::Value::object(), snapshot});
            },
        .spawn_fingerprint_recheck = [](std::string base,
                                        std::string token) { start_recheck_thread(std::move(base), std::move(token)); },
    };
}

} // namespace bm::app

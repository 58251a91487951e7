/*
 * Sends device fingerprints to the server along two roads: the report after sign-in, and a
 * background recheck that reports only when a freshly collected fingerprint differs from the saved
 * previous one. Both build their payload with build_device_report from a collection and the
 * previous-fingerprint store, send it with register_device, and pass the answer to log_outcome.
 * Only an accepted report saves its fingerprint as the previous one, so the next recheck compares
 * against what the server last took. DeviceReports holds the shared DeviceFingerprint and forwards
 * to these functions; prev_store_new sets the store the others read. All failures are only logged.
 */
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
void log_outcome(const Status& sent, const DevicePayload& payload, const std::optional<PrevStore>& store,
                 std::string_view road, std::string_view accepted) {
    // A refused or failed report leaves the previous fingerprint as it was, so a later recheck
    // still sees the change and reports again.
    if (sent) {
        app_log(accepted);
        save_previous_fingerprint(payload, store);
    } else if (sent.error().is(CoreError::Kind::Api)) {
        app_log(fmt::format("{}: {} (ignored)", road, sent.error().text));
    } else {
        app_log(fmt::format("{} failed (ignored): {}", road, sent.error().display()));
    }
}

// The lambda owns a copy of the shared pointer, so the fingerprint lives as long as the thread
// needs it; a thread that cannot start only costs this one recheck.
void start_recheck_thread(std::shared_ptr<DeviceFingerprint> device, std::string server_base, std::string token) {
    auto started =
        start_background("fingerprint recheck", [device = std::move(device), base = std::move(server_base),
                                                 t = std::move(token)] { fingerprint_recheck_task(*device, base, t); });
    if (!started) app_log(fmt::format("fingerprint recheck failed (ignored): {}", started.error().display()));
}

} // namespace

void device_report_task(DeviceFingerprint& device, const ApiClient& client, const std::string& token) {
    // A collection that is late or failed still reports, with its error code.
    const auto store = device.prev_store();
    // The wait on the collection is bounded by kReportWait; whatever it holds then is reported,
    // even an error.
    const DevicePayload payload = build_device_report(device.collection().get(kReportWait), store);
    log_outcome(client.register_device(token, payload.fields), payload, store, "device report", "device report: ok");
}

void fingerprint_recheck_task(const DeviceFingerprint& device, const std::string& server_base,
                              const std::string& token) {
    const auto store = device.prev_store();
    // A fresh collection, not the one gathered at start-up, so a change since then can be seen.
    const FingerprintOutcome outcome = device.collection().collect_fresh();
    if (!outcome) {
        app_log(fmt::format("fingerprint recheck: unavailable ({})", outcome.error()));
        return;
    }
    if (!has_readable_item(*outcome)) {
        app_log("fingerprint recheck: no item readable");
        return;
    }
    // With no previous fingerprint saved, the report is always sent; with one, it is sent only
    // when at least one key differs.
    if (const auto previous = load_previous_fingerprint(store);
        previous && changed_keys(previous->snap, fingerprint_snapshot(*outcome)).empty()) {
        app_log("fingerprint recheck: unchanged");
        return;
    }
    const DevicePayload payload = build_device_report(outcome, store);
    const ApiClient client(server_base);
    log_outcome(client.register_device(token, payload.fields), payload, store, "fingerprint recheck",
                "fingerprint recheck: reported");
}

void DeviceReports::prev_store_new(const std::filesystem::path& data_dir) {
    device_->set_prev_store(bm::prev_store_new(data_dir));
}

void DeviceReports::start_fingerprint_collection() { device_->collection().start(); }

void DeviceReports::fingerprint_collect_task() { bm::fingerprint_collect_task(device_->collection()); }

void DeviceReports::device_report_task(const ApiClient& client, const std::string& token) {
    app::device_report_task(*device_, client, token);
}

// Builds the payload without sending it: the sign-in request carries the fields, and the caller
// saves the returned snapshot only after the sign-in succeeds.
LoginDeviceReport DeviceReports::login_device_report() {
    DevicePayload payload = build_device_report(device_->collection().get(kReportWait), device_->prev_store());
    return LoginDeviceReport{std::move(payload.fields), std::move(payload.prev)};
}

void DeviceReports::save_previous_fingerprint(const Prev& snapshot) {
    // The field object is left empty because only the snapshot is being saved here.
    bm::save_previous_fingerprint(DevicePayload{json::Value::object(), snapshot}, device_->prev_store());
}

// Passes a copy of the shared fingerprint pointer to the thread; the server base and token are
// moved into it.
void DeviceReports::spawn_fingerprint_recheck(std::string server_base, std::string token) {
    start_recheck_thread(device_, std::move(server_base), std::move(token));
}

} // namespace bm::app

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
    if (sent) {
        app_log(accepted);
        save_previous_fingerprint(payload, store);
    } else if (sent.error().is(CoreError::Kind::Api)) {
        app_log(fmt::format("{}: {} (ignored)", road, sent.error().text));
    } else {
        app_log(fmt::format("{} failed (ignored): {}", road, sent.error().display()));
    }
}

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
    const DevicePayload payload = build_device_report(device.collection().get(kReportWait), store);
    log_outcome(client.register_device(token, payload.fields), payload, store, "device report", "device report: ok");
}

void fingerprint_recheck_task(const DeviceFingerprint& device, const std::string& server_base,
                              const std::string& token) {
    const auto store = device.prev_store();
    const FingerprintOutcome outcome = device.collection().collect_fresh();
    if (!outcome) {
        app_log(fmt::format("fingerprint recheck: unavailable ({})", outcome.error()));
        return;
    }
    if (!has_readable_item(*outcome)) {
        app_log("fingerprint recheck: no item readable");
        return;
    }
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

FingerprintHooks device_report_hooks(const std::shared_ptr<DeviceFingerprint>& device) {
    return FingerprintHooks{
        .prev_store_new =
            [device](const std::filesystem::path& data_dir) { device->set_prev_store(prev_store_new(data_dir)); },
        .start_fingerprint_collection = [device] { device->collection().start(); },
        .fingerprint_collect_task = [device] { fingerprint_collect_task(device->collection()); },
        .device_report_task = [device](const ApiClient& client,
                                       const std::string& token) { device_report_task(*device, client, token); },
        .login_device_report =
            [device] {
                DevicePayload payload =
                    build_device_report(device->collection().get(kReportWait), device->prev_store());
                return LoginDeviceReport{std::move(payload.fields), std::move(payload.prev)};
            },
        .save_previous_fingerprint =
            [device](const Prev& snapshot) {
                save_previous_fingerprint(DevicePayload{json::Value::object(), snapshot}, device->prev_store());
            },
        .spawn_fingerprint_recheck =
            [device](std::string base, std::string token) {
                start_recheck_thread(device, std::move(base), std::move(token));
            },
    };
}

} // namespace bm::app

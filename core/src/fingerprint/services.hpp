#pragma once
// The device fingerprint as the start-up hook and the sign-in services call
// it: a table of functions the application state carries.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "fingerprint/prev.hpp"

namespace bm {

class ApiClient;

// What a login sends about the device, and what to keep once it succeeded.
struct LoginDeviceReport {
    json::Value device_fields;    // {"device_fp": ...} or {"device_fp_err": code}
    std::optional<Prev> snapshot; // none when nothing was collected
};

// Every member does nothing until given (the login's report then carries the
// code "unsupported"): the start-up gives the application state the real ones,
// a test the few it watches.
struct FingerprintHooks {
    // Remembers where the previous snapshot lives (the data folder's
    // fp-prev.json and the registry value "fp_prev"); a second call is dropped.
    std::function<void(const std::filesystem::path& data_dir)> prev_store_new = [](const std::filesystem::path&) {};
    // Starts the background collection once and returns at once.
    std::function<void()> start_fingerprint_collection = [] {};
    // Body of the detached thread the start-up hook starts: waits for the
    // collection, logs it and records the context section "fingerprint".
    std::function<void()> fingerprint_collect_task = [] {};
    // Body of the detached device-report thread (once per run, after a
    // restored session): reports the device with the token, logs the outcome.
    std::function<void(const ApiClient& client, const std::string& token)> device_report_task =
        [](const ApiClient&, const std::string&) {};
    // For a login: waits up to 5 s for the collection and turns its outcome
    // into device fields (logging what is sent).
    std::function<LoginDeviceReport()> login_device_report = [] {
        auto fields = json::Value::object();
        fields["device_fp_err"] = "unsupported";
        return LoginDeviceReport{std::move(fields), std::nullopt};
    };
    // After an accepted login: keeps the snapshot as the previous one.
    std::function<void(const Prev& snapshot)> save_previous_fingerprint = [](const Prev&) {};
    // After a game started: a fresh collection on a thread of its own, reported
    // with the token when an identifier changed since the last accepted report.
    std::function<void(std::string server_base, std::string token)> spawn_fingerprint_recheck =
        [](const std::string&, const std::string&) {};
};

} // namespace bm

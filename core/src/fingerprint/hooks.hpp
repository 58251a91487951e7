#pragma once
// The device fingerprint as the start-up hook and the sign-in services call
// it. The fingerprint module installs its functions here; until it does, each
// call does nothing (no collection, no device report).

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

struct FingerprintHooks {
    // Remembers where the previous snapshot lives (the data folder's
    // fp-prev.json and the key-store value); a second call is dropped.
    std::function<void(const std::filesystem::path& data_dir)> prev_store_new;
    // Starts the background collection once per process and returns at once.
    std::function<void()> start_fingerprint_collection;
    // Body of the detached thread the start-up hook starts: waits for the
    // collection, logs it and records the context section "fingerprint".
    std::function<void()> fingerprint_collect_task;
    // Body of the detached device-report thread (once per run, after a
    // restored session): reports the device with the token, logs the outcome.
    std::function<void(const ApiClient& client, const std::string& token)> device_report_task;
    // For a login: waits up to 5 s for the collection and turns its outcome
    // into device fields (logging what is sent). Without a collector the
    // fields carry the code "unsupported".
    std::function<LoginDeviceReport()> login_device_report;
    // After an accepted login: keeps the snapshot as the previous one.
    std::function<void(const Prev& snapshot)> save_previous_fingerprint;
    // After a game started: a fresh collection on a thread of its own, reported
    // with the token when an identifier changed since the last accepted report.
    std::function<void(std::string server_base, std::string token)> spawn_fingerprint_recheck;
};

// Installs the module's functions; members left empty keep doing nothing.
void install_fingerprint_hooks(FingerprintHooks hooks);
// Installs `hooks` unless functions were installed before (a test's own
// stay); the start-up hook calls it with the real ones.
void install_default_fingerprint_hooks(FingerprintHooks hooks);
// A copy of the installed functions, every member callable.
FingerprintHooks fingerprint_hooks();

} // namespace bm

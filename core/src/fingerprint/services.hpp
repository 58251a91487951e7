#pragma once
// The device fingerprint as the start-up, the sign-in services and the launch
// call it: one interface the application state carries. `NoFingerprint` does
// nothing; the start-up gives the state the device's own, a test a
// `NoFingerprint` that watches the few calls it cares about.

#include <filesystem>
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

// Every member may be called from any thread.
class FingerprintServices {
  public:
    virtual ~FingerprintServices() = default;

    // Remembers where the previous snapshot lives (the data folder's
    // fp-prev.json and the registry value "fp_prev"); a second call is dropped.
    virtual void prev_store_new(const std::filesystem::path& data_dir) = 0;
    // Starts the background collection once and returns at once.
    virtual void start_fingerprint_collection() = 0;
    // Body of the detached thread the start-up hook starts: waits for the
    // collection, logs it and records the context section "fingerprint".
    virtual void fingerprint_collect_task() = 0;
    // Body of the detached device-report thread (once per run, after a
    // restored session): reports the device with the token, logs the outcome.
    virtual void device_report_task(const ApiClient& client, const std::string& token) = 0;
    // For a login: waits up to 5 s for the collection and turns its outcome
    // into device fields (logging what is sent).
    virtual LoginDeviceReport login_device_report() = 0;
    // After an accepted login: keeps the snapshot as the previous one.
    virtual void save_previous_fingerprint(const Prev& snapshot) = 0;
    // After a game started: a fresh collection on a thread of its own, reported
    // with the token when an identifier changed since the last accepted report.
    virtual void spawn_fingerprint_recheck(std::string server_base, std::string token) = 0;
};

// Collects and reports nothing; a login's report carries the code "unsupported".
class NoFingerprint : public FingerprintServices {
  public:
    void prev_store_new(const std::filesystem::path&) override {}
    void start_fingerprint_collection() override {}
    void fingerprint_collect_task() override {}
    void device_report_task(const ApiClient&, const std::string&) override {}
    LoginDeviceReport login_device_report() override {
        auto fields = json::Value::object();
        fields["device_fp_err"] = "unsupported";
        return LoginDeviceReport{std::move(fields), std::nullopt};
    }
    void save_previous_fingerprint(const Prev&) override {}
    void spawn_fingerprint_recheck(std::string, std::string) override {}
};

} // namespace bm

#pragma once
// The device fingerprint as the start-up hook and the sign-in services call
// it. The fingerprint module installs its functions here; until it does, each
// call does nothing (no collection, no device report).

#include <filesystem>
#include <functional>
#include <string>

namespace bm {

class ApiClient;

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
};

// Installs the module's functions; members left empty keep doing nothing.
void install_fingerprint_hooks(FingerprintHooks hooks);
// A copy of the installed functions, every member callable.
FingerprintHooks fingerprint_hooks();

} // namespace bm

/*
 * Keeps one process-wide set of fingerprint hooks behind a mutex; readers get a copy in which
 * every empty member is a do-nothing default.
 */
#include "fingerprint/hooks.hpp"

#include <mutex>

namespace bm {

namespace {

std::mutex g_mutex;
FingerprintHooks g_hooks;

} // namespace

void install_fingerprint_hooks(FingerprintHooks hooks) {
    std::lock_guard lock(g_mutex);
    g_hooks = std::move(hooks);
}

// If any one member is already set, the whole new set is dropped, so a test's partial install
// keeps its remaining members as defaults.
void install_default_fingerprint_hooks(FingerprintHooks hooks) {
    std::lock_guard lock(g_mutex);
    const FingerprintHooks& h = g_hooks;
    const bool any = h.prev_store_new || h.start_fingerprint_collection || h.fingerprint_collect_task ||
                     h.device_report_task || h.login_device_report || h.save_previous_fingerprint ||
                     h.spawn_fingerprint_recheck;
    if (!any) g_hooks = std::move(hooks);
}

// Copies under the lock and fills defaults outside it, so no hook runs while g_mutex is held.
FingerprintHooks fingerprint_hooks() {
    FingerprintHooks h;
    {
        std::lock_guard lock(g_mutex);
        h = g_hooks;
    }
    if (!h.prev_store_new) h.prev_store_new = [](const std::filesystem::path&) {};
    if (!h.start_fingerprint_collection) h.start_fingerprint_collection = [] {};
    if (!h.fingerprint_collect_task) h.fingerprint_collect_task = [] {};
    if (!h.device_report_task) h.device_report_task = [](const ApiClient&, const std::string&) {};
    if (!h.login_device_report)
        h.login_device_report = [] {
            auto fields = json::Value::object();
            fields["device_fp_err"] = "unsupported";
            return LoginDeviceReport{std::move(fields), std::nullopt};
        };
    if (!h.save_previous_fingerprint) h.save_previous_fingerprint = [](const Prev&) {};
    if (!h.spawn_fingerprint_recheck) h.spawn_fingerprint_recheck = [](std::string, std::string) {};
    return h;
}

} // namespace bm

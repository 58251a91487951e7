#pragma once
// The device reports that go to the server in the background: once per run
// after a restored session, and after each game launch when an identifier
// changed since the last report the server accepted. Each logs its outcome
// and ends; no failure reaches the player.

#include <memory>
#include <string>

#include "fingerprint/device_report.hpp"
#include "fingerprint/hooks.hpp"

namespace bm {
class ApiClient;
}

namespace bm::app {

void device_report_task(DeviceFingerprint& device, const ApiClient& client, const std::string& token);
void fingerprint_recheck_task(const DeviceFingerprint& device, const std::string& server_base,
                              const std::string& token);

// The fingerprint functions of the device the start-up gives the state;
// their recheck runs fingerprint_recheck_task on a thread of its own.
FingerprintHooks device_report_hooks(const std::shared_ptr<DeviceFingerprint>& device);

} // namespace bm::app

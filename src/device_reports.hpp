#pragma once
// The device reports that go to the server in the background: once per run
// after a restored session, and after each game launch when an identifier
// changed since the last report the server accepted. Each logs its outcome
// and ends; no failure reaches the player.

#include <string>

#include "fingerprint/hooks.hpp"

namespace bm {
class ApiClient;
}

namespace bm::app {

void device_report_task(const ApiClient& client, const std::string& token);
void fingerprint_recheck_task(const std::string& server_base, const std::string& token);
// Runs fingerprint_recheck_task on a thread of its own and returns at once.
void spawn_fingerprint_recheck(std::string server_base, std::string token);

// The fingerprint functions the start-up hook installs.
FingerprintHooks device_report_hooks();

} // namespace bm::app

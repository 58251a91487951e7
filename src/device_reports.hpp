#pragma once
// The device reports that go to the server in the background: once per run
// after a restored session, and after each game launch when an identifier
// changed since the last report the server accepted. Each logs its outcome
// and ends; no failure reaches the player.

#include <memory>
#include <string>

#include "fingerprint/device_report.hpp"
#include "fingerprint/services.hpp"

namespace bm {
class ApiClient;
}

namespace bm::app {

void device_report_task(DeviceFingerprint& device, const ApiClient& client, const std::string& token);
void fingerprint_recheck_task(const DeviceFingerprint& device, const std::string& server_base,
                              const std::string& token);

// The device's own fingerprint services, which the start-up gives the state;
// the recheck runs fingerprint_recheck_task on a thread of its own.
class DeviceReports final : public FingerprintServices {
  public:
    explicit DeviceReports(std::shared_ptr<DeviceFingerprint> device) : device_(std::move(device)) {}

    void prev_store_new(const std::filesystem::path& data_dir) override;
    void start_fingerprint_collection() override;
    void fingerprint_collect_task() override;
    void device_report_task(const ApiClient& client, const std::string& token) override;
    LoginDeviceReport login_device_report() override;
    void save_previous_fingerprint(const Prev& snapshot) override;
    void spawn_fingerprint_recheck(std::string server_base, std::string token) override;

  private:
    // Shared with the recheck threads, which may outlive the state.
    std::shared_ptr<DeviceFingerprint> device_;
};

} // namespace bm::app

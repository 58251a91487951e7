#pragma once
// What the three roads that report the device share (the login, the report
// after a restored session, the recheck after a launch): the payload built
// from a collection, saving its snapshot once the server accepted it, and the
// start-up task that records what was collected. Every line logged here also
// goes to standard error.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "fingerprint/collect.hpp"
#include "fingerprint/prev.hpp"
#include "fingerprint/prev_store.hpp"

namespace bm {

// The document's "dll" member: "launcher-" and the launcher's version.
std::string collector_label();
inline constexpr std::chrono::seconds kReportWait{5};
inline constexpr std::chrono::seconds kStartupCollectWait{10};

// An aggregate: its implicit constructor only default-constructs members that
// do not throw.
// NOLINTNEXTLINE(bugprone-exception-escape)
struct DevicePayload {
    json::Value fields;       // {"device_fp": document} or {"device_fp_err": code}
    std::optional<Prev> prev; // stored once the server accepted `fields`
};

// One launcher run's device fingerprint: its collection, and where the
// previous snapshot lives once the start-up named the data folder.
class DeviceFingerprint {
  public:
    explicit DeviceFingerprint(FingerprintCollectors collectors = {}) : collection_(std::move(collectors)) {}

    FingerprintCollection& collection() { return collection_; }
    const FingerprintCollection& collection() const { return collection_; }
    // The first store set stays.
    void set_prev_store(PrevStore store);
    // None until set.
    std::optional<PrevStore> prev_store() const;

  private:
    FingerprintCollection collection_;
    mutable std::mutex prev_mutex_;
    std::optional<PrevStore> prev_;
};

// Loads the previous snapshot (when there is a store), builds the fields and
// logs what is sent; cannot fail.
DevicePayload build_device_report(const FingerprintOutcome& outcome, const std::optional<PrevStore>& store);
// Stores the payload's snapshot when there is one and a store, logging each
// copy that could not be written.
void save_previous_fingerprint(const DevicePayload& payload, const std::optional<PrevStore>& store);
// The previous snapshot of the store, logging each stored copy that was
// there but could not be taken; none without a store.
std::optional<Prev> load_previous_fingerprint(const std::optional<PrevStore>& store);

// The start-up thread's body: waits for the collection, logs its summary and
// records it as the context section "fingerprint".
void fingerprint_collect_task(FingerprintCollection& collection);

} // namespace bm

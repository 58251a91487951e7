#pragma once
// What the three roads that report the device share (the login, the report
// after a restored session, the recheck after a launch): the payload built
// from a collection, saving its snapshot once the server accepted it, and the
// start-up task that records what was collected. Every line logged here also
// goes to standard error.

#include <chrono>
#include <optional>
#include <string_view>

#include "base/json.hpp"
#include "fingerprint/collect.hpp"
#include "fingerprint/prev.hpp"

namespace bm {

// The document's "dll" member.
inline constexpr std::string_view kCollectorLabel = "launcher-26.1115.1";
inline constexpr std::chrono::seconds kReportWait{5};
inline constexpr std::chrono::seconds kStartupCollectWait{10};

struct DevicePayload {
    json::Value fields;       // {"device_fp": document} or {"device_fp_err": code}
    std::optional<Prev> prev; // stored once the server accepted `fields`
};

// Loads the previous snapshot (when the store is set), builds the fields and
// logs what is sent; cannot fail.
DevicePayload build_device_report(const FingerprintOutcome& outcome);
// Stores the payload's snapshot when there is one and the store is set,
// logging each copy that could not be written.
void save_previous_fingerprint(const DevicePayload& payload);
// The previous snapshot of the process's store, logging each stored copy
// that was there but could not be taken; none without a store.
std::optional<Prev> load_previous_fingerprint();

// The start-up thread's body: waits for the collection, logs its summary and
// records it as the context section "fingerprint".
void fingerprint_collect_task();

} // namespace bm

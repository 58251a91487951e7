/*
 * Builds the device payload from a collection and the stored previous snapshot and logs what is
 * sent. Saving the new snapshot is a separate call, so it is stored only when the caller chooses.
 * The previous-snapshot store is set once under a mutex and read as a copy.
 */
#include "fingerprint/device_report.hpp"

#include <fmt/format.h>

#include "base/version.hpp"
#include "fingerprint/fields.hpp"
#include "fingerprint/prev_store.hpp"
#include "fingerprint/summary.hpp"
#include "platform/clock.hpp"
#include "services/context.hpp"
#include "services/log.hpp"

namespace bm {

std::string collector_label() { return fmt::format("launcher-{}", kLauncherVersion); }

// Only the first store is kept; later calls are ignored, even with a different store.
void DeviceFingerprint::set_prev_store(PrevStore store) {
    std::lock_guard lock(prev_mutex_);
    if (!prev_) prev_ = std::move(store);
}

std::optional<PrevStore> DeviceFingerprint::prev_store() const {
    std::lock_guard lock(prev_mutex_);
    return prev_;
}

std::optional<Prev> load_previous_fingerprint(const std::optional<PrevStore>& store) {
    if (!store) return std::nullopt;
    // Each ignored copy is logged with its reason; the result can be none even with a store.
    auto loaded = load_prev_noting(*store);
    for (const auto& why : loaded.ignored)
        app_log(fmt::format("fingerprint: previous snapshot copy ignored ({})", why));
    return std::move(loaded.prev);
}

DevicePayload build_device_report(const FingerprintOutcome& outcome, const std::optional<PrevStore>& store) {
    const std::optional<Prev> previous = load_previous_fingerprint(store);
    DevicePayload payload;
    payload.fields = device_fields(outcome, collector_label(), previous);

    // The fields hold exactly one of the two members; the error log shows the collection's own
    // error, or "no item readable" when it succeeded but had no usable item.
    if (const auto err = payload.fields.find("device_fp_err"); err != payload.fields.end()) {
        app_log(fmt::format("fingerprint: sending device_fp_err={} ({})", json::dump(*err),
                            outcome ? std::string("no item readable") : outcome.error()));
    } else if (const auto doc = payload.fields.find("device_fp"); doc != payload.fields.end()) {
        std::string changed = previous ? "none" : "no previous";
        // Stays "none" when a previous snapshot exists but there is no "prev" member: nothing
        // changed, or "prev" was dropped for size.
        if (const auto p = doc->find("prev"); p != doc->end()) changed = json::dump(p->at("changed"));
        app_log(fmt::format("fingerprint: sending device_fp (fp2 {}, changed since last: {})",
                            doc->contains("fp2") ? "yes" : "no", changed));
    }

    // A snapshot is proposed only from a successful collection with a readable item, so a failed
    // or all_missing run never replaces the stored one.
    if (outcome && has_readable_item(*outcome))
        payload.prev = Prev{.v = 1, .at = platform::unix_seconds(), .snap = fingerprint_snapshot(*outcome)};
    return payload;
}

void save_previous_fingerprint(const DevicePayload& payload, const std::optional<PrevStore>& store) {
    if (!store || !payload.prev) return;
    for (const auto& error : save_prev(*store, *payload.prev))
        app_log(fmt::format("fingerprint: could not save previous ({})", error));
}

void fingerprint_collect_task(FingerprintCollection& collection) {
    // Waits up to 10 s; on timeout the context records the "not ready after 10000 ms" text.
    const auto outcome = collection.get(kStartupCollectWait);
    if (outcome) {
        json::Value summary = fingerprint_summary(*outcome);
        app_log(fmt::format("fingerprint: collected {}", json::dump(summary)));
        set_context("fingerprint", std::move(summary));
    } else {
        app_log(fmt::format("fingerprint: unavailable ({})", outcome.error()));
        set_context("fingerprint", json::Value{{"error", outcome.error()}});
    }
}

} // namespace bm

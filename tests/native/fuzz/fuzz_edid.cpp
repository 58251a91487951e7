// Fuzz target: a monitor's EDID.

#include "edid.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace bm::fp;
    char model[kEdidModelSize], text[40];
    // The key and monitor text take no length, so they run only on bytes the model formatter
    // accepted as a full EDID.
    if (bm::fp::fp2_format_edid_model(data, size, model, sizeof model) != 0) {
        edid_model_key(data, text, sizeof text);
        edid_monitor_text(data, text, sizeof text);
    }
    return 0;
}

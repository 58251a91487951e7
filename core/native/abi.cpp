// The C entry points: the system's own source, and no exception across the
// boundary (a failure there reads as "did not fit").

#include "fp_abi.h"

#include "collectors.hpp"

namespace {

// Collector 2's one working record; callers serialise every call.
bm::fp::Fp2Record g_fp2_record;

} // namespace

extern "C" int brmr_fp_collect(char* values, size_t values_size, char* reasons, size_t reasons_size) {
    if (!values || !reasons || values_size < 64 || reasons_size < 16) return 0;
    try {
        auto source = bm::fp::make_system_source();
        return bm::fp::collect1(*source, values, values_size, reasons, reasons_size);
    } catch (...) {
        return 0;
    }
}

extern "C" uint32_t brmr_fp2_collect(char* json, size_t json_cap, char* raw, size_t raw_cap) {
    try {
        auto source = bm::fp::make_system_source();
        return bm::fp::collect2(*source, g_fp2_record, json, json_cap, raw, raw_cap);
    } catch (...) {
        if (json && json_cap > 0) json[0] = '\0';
        return 0;
    }
}

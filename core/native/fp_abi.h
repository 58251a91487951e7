#ifndef BRMR_FP_ABI_H
#define BRMR_FP_ABI_H
/*
 * The device-fingerprint collectors' C entry points. Plain functions,
 * caller-owned buffers, NUL-terminated ASCII; nothing is thrown, nothing is
 * kept for the caller to free. No raw identifier leaves through the normal
 * outputs: only 32-digit lower-case hex hashes (the first 16 bytes of SHA-256
 * over a fixed prefix, the hash name, "|" and the value), counters, short
 * descriptions and reason texts. Collector 2 keeps one static record: the
 * caller must hold one process-wide lock around every call of either
 * collector.
 *
 * brmr_fp_collect(values, values_size, reasons, reasons_size)
 *   Returns 1 when both texts were written whole; 0 when an argument is
 *   unusable (a buffer missing, values_size < 64 or reasons_size < 16: the
 *   buffers are not touched) or when a text did not fit (the buffers then hold
 *   cut, NUL-terminated texts that must not be used).
 *   values: a compact JSON object with these members in this order:
 *     "smbios_uuid", "system_serial", "board_serial", "board_model": hash|null
 *     "disk_serials": sorted array of distinct hashes|null
 *     "disk_skipped": {"usb":n,"iscsi":n,"virtual":n,"other":n} (always)
 *     "cpu": hash|null; "gpu", "macs": sorted arrays of distinct hashes|null
 *     "mac_local_admin", "mac_virtual": counters (absent when the adapter
 *       list could not be read)
 *     "volume_serial", "machine_guid", "os_install": hash|null
 *   reasons: a compact JSON object, one member per null item of `values`, in
 *   the same order, whose value is the reason ("placeholder", "empty",
 *   "no_smbios:5", ...); "{}" when every item was read.
 *
 * brmr_fp2_collect(json, json_cap, raw, raw_cap)
 *   Returns the length of the fp2 text written to `json` (without its NUL),
 *   or 0 when it did not fit (`json` then holds a cut text that must not be
 *   used). The fp2 text is a compact JSON object:
 *     {"v":1,"ms":<0..1000>, then, each only when it has content:
 *      "smbios":{"uuid","uuid_fw2","uuid_agree","serial_agree","board_agree",
 *                "model_reg","dimm":[..],"dimm_all","chassis","bios","cpu_id",
 *                "acpi_oem"},
 *      "disk":{"ser_prop":[..],"ser_devid":[..],"agree","guid","part"},
 *      "net":{"ovr":<0..16>,"bt"}, "gpu":{"nv":[..]},
 *      "disp":{"edid":[..],"mdl":[..],"n":<count of edid>},
 *      "inst":{"sqm","sus","hwprof","prodid","itime"},
 *      "tpm":{"present":true|false,"ver":"v20"|"v12"|"na"|"none"},
 *      "desc":{"sys","board","bios","cpu","gpu0".., "disk0".., "mon0"..},
 *      "err":{"<name>":"<reason>",...}}
 *   Hashes are 32 hex digits; agreement words are "same", "diff" or "na";
 *   "desc" holds plain printable model texts (never to be sent anywhere).
 *   When `raw` is non-null and raw_cap > 0, `raw` receives the unhashed
 *   source values as a flat JSON object, or the empty text when it does not
 *   fit. It exists for diagnosis of the collector itself: no product code
 *   asks for it.
 */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int brmr_fp_collect(char* values, size_t values_size, char* reasons, size_t reasons_size);
uint32_t brmr_fp2_collect(char* json, size_t json_cap, char* raw, size_t raw_cap);

#ifdef __cplusplus
}
#endif

#endif

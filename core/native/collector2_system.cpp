// Collector 2's network, GPU, display, installation and processor probes.

#include "collectors.hpp"
#include "edid.hpp"

#include <algorithm>
#include <cstring>

namespace bm::fp {

namespace {

// Tokens searched in an adapter's lowered description; a non-negative result from find_token marks
// the adapter virtual, which only adds "|V" to its raw MAC entry and never drops it.
constexpr const char* kVirtualMacMarks[] = {"virtual",   "vmware",   "hyper-v",   "vethernet", "tap-",
                                            "wintun",    "vpn",      "bluetooth", "loopback",  "tailscale",
                                            "wireguard", "zerotier", "vbox",      "npcap",     "pseudo"};
// Adapters whose lowered description matches any of these tokens are left out of the override
// count. The list differs from the virtual marks: it adds "wan miniport" and lacks tokens such as
// "tailscale" or "vbox".
constexpr const char* kOverrideExclusions[] = {"virtual", "vmware",       "hyper-v",   "tap-",    "wintun",
                                               "vpn",     "wan miniport", "bluetooth", "loopback"};

// Accepts only interface types 6 (Ethernet) and 71 (IEEE 802.11) that carry a six-byte address
// with at least one non-zero byte, so an all-zero address is rejected.
bool qualifying(const NetAdapter& a) {
    if ((a.if_type != 6 && a.if_type != 71) || a.address.size() != 6) return false;
    return std::any_of(a.address.begin(), a.address.end(), [](std::uint8_t b) { return b != 0; });
}

// `out` must hold 200 bytes. An adapter without a description becomes the empty text, which
// matches no token.
void lowered_description(const NetAdapter& a, char* out /* 200 */) {
    lower_copy(a.has_description ? a.description.c_str() : "", 199, out, 200);
}

// A not-enough-memory result returns with no error note, while any other error notes "api_failed".
// At most 8 entries are kept, and the index counts qualifying adapters only. Each entry is 12 hex
// digits, plus "|L" when bit 0x02 of the first octet marks a locally administered address, plus
// "|V" when virtual. For example, 02:15:5d:00:00:01 on a "hyper-v" adapter gives
// "02155d000001|L|V" (16 chars, within text[20]).
void fp2_collect_macs_raw(const AdapterList& list, Fp2Record& r) {
    if (list.error == winerr::kNotEnoughMemory) return;
    if (list.error) {
        fp2_note_error(r, "macs_raw", "api_failed");
        return;
    }
    int taken = 0;
    for (const NetAdapter& a : list.adapters) {
        if (taken >= 8) break;
        if (!qualifying(a)) continue;
        char description[200], hex[13], text[20];
        lowered_description(a, description);
        const bool looks_virtual = find_token(description, kVirtualMacMarks, std::size(kVirtualMacMarks)) >= 0;
        hex_lower(a.address.data(), 6, hex);
        fp_snprintf(text, sizeof text, "%s%s%s", hex, (a.address[0] & 0x02) ? "|L" : "", looks_virtual ? "|V" : "");
        fp2_add_raw_entry(&r.raw, "mac", taken++, text);
    }
}

// Any list error notes "no_key" and leaves the net fields untouched. Only the first 64 adapters
// are examined, and adapters without a description are neither counted nor checked. A network
// address of 12 or more chars counts as an override. The flag is set even when no adapter had a
// description.
void address_overrides(const AdapterList& list, Fp2Record& r) {
    if (list.error) {
        fp2_note_error(r, "net_ovr", "no_key");
        return;
    }
    int adapters = 0, overrides = 0;
    for (std::size_t i = 0; i < list.adapters.size() && i < 64; ++i) {
        const NetAdapter& a = list.adapters[i];
        if (!a.has_description) continue;
        ++adapters;
        char description[200];
        lowered_description(a, description);
        if (find_token(description, kOverrideExclusions, std::size(kOverrideExclusions)) >= 0) continue;
        if (a.network_address.size() >= 12) ++overrides;
    }
    r.net.override_flag = 1;
    r.net.override_count = overrides;
    if (adapters == 0) fp2_note_error(r, "net_ovr", "no_adapters");
}

// Each failure status maps to its own reason. A zero address after kOk is also noted as
// "info_failed".
void bluetooth(Source& source, Fp2Record& r) {
    const Bluetooth bt = source.bluetooth();
    switch (bt.status) {
    case Bluetooth::kNoStack: return fp2_note_error(r, "bt", "no_bthprops");
    case Bluetooth::kNoApi: return fp2_note_error(r, "bt", "no_api");
    case Bluetooth::kNoRadio: return fp2_note_error(r, "bt", "no_radio");
    case Bluetooth::kInfoFailed: return fp2_note_error(r, "bt", "info_failed");
    case Bluetooth::kOk: break;
    }
    if (bt.address == 0) return fp2_note_error(r, "bt", "info_failed");
    char text[24];
    // Prints the address as 12 zero-padded hex digits; for example, 0x1A7DDA7113 gives
    // "001a7dda7113". The text is both hashed and kept raw.
    fp_snprintf(text, sizeof text, "%012llx", static_cast<unsigned long long>(bt.address));
    fp2_hash_value("bt", text, r.net.bt);
    fp2_add_raw_plain(&r.raw, "bt", text);
}

// Linear scan of the first `count` slots, compared as C strings.
bool holds_hash(const HashSlot* slots, int count, const char* hash) {
    for (int i = 0; i < count; ++i)
        if (std::strcmp(slots[i], hash) == 0) return true;
    return false;
}

} // namespace

void fp2_collect_net(Source& source, Fp2Record& r) {
    // The adapter list is read once and shared by the MAC and override probes.
    const AdapterList list = source.adapters();
    fp2_collect_macs_raw(list, r);
    address_overrides(list, r);
    bluetooth(source, r);
}

void fp2_collect_nvml(Source& source, Fp2Record& r) {
    const Nvml nvml = source.nvml();
    switch (nvml.status) {
    case Nvml::kNoLibrary: return fp2_note_error(r, "gpu_nv", "no_nvml");
    case Nvml::kNoApi: return fp2_note_error(r, "gpu_nv", "no_api");
    case Nvml::kInitFailed: return fp2_note_error(r, "gpu_nv", "init_failed");
    case Nvml::kOk: break;
    }
    // At most 8 UUIDs are read, each cut to 95 chars. Empty ones are skipped. nv_count grows only
    // when hashing succeeds, so raw indices line up with filled nv slots.
    for (std::size_t i = 0; i < nvml.uuids.size() && i < 8; ++i) {
        char uuid[96];
        bounded_copy(nvml.uuids[i].c_str(), 95, uuid, sizeof uuid);
        if (!uuid[0] || r.gpu.nv_count >= 8) continue;
        if (fp2_hash_value("nv_uuid", uuid, r.gpu.nv[r.gpu.nv_count])) {
            fp2_add_raw_entry(&r.raw, "nv_uuid", r.gpu.nv_count, uuid);
            ++r.gpu.nv_count;
        }
    }
    if (r.gpu.nv_count == 0) fp2_note_error(r, "gpu_nv", "none");
}

void fp2_collect_gpu_pci(Source& source, Fp2Record& r) {
    const auto adapters = source.display_adapters();
    int taken = 0;
    // Looks at up to 16 adapters and keeps up to 4 whose IDs are PCI display IDs.
    for (std::size_t n = 0; n < adapters.size() && n < 16 && taken < 4; ++n) {
        char id[260];
        bounded_copy(adapters[n].device_id.c_str(), 259, id, sizeof id);
        if (!is_pci_display_id(id)) continue;
        // Cuts the revision suffix. For example, "PCI\VEN_10DE&DEV_1C82&REV_A1" becomes
        // "PCI\VEN_10DE&DEV_1C82".
        if (char* rev = std::strstr(id, "&REV_")) *rev = '\0';
        fp2_add_raw_entry(&r.raw, "gpu_pci", taken++, id);
        char name[200];
        bounded_copy(adapters[n].name.c_str(), 199, name, sizeof name);
        if (r.desc.gpu_count < 4) {
            description_rule(name, r.desc.gpu[r.desc.gpu_count]);
            // The description count advances only when description_rule left a non-empty text.
            if (r.desc.gpu[r.desc.gpu_count][0]) ++r.desc.gpu_count;
        }
    }
    if (taken == 0) fp2_note_error(r, "gpu_pci", "none");
}

void fp2_collect_edid(Source& source, Fp2Record& r) {
    const Displays displays = source.displays();
    if (displays.error) {
        fp2_note_error(r, "edid", "no_key");
        return;
    }
    HashSlot edids[8] = {}, models[8] = {};
    int edid_count = 0, model_count = 0, monitors = 0;
    // At most 1024 entries are examined, and blocks larger than kEdidMaxRead are skipped.
    for (std::size_t i = 0; i < displays.edids.size() && i < 64 * 16; ++i) {
        const auto& edid = displays.edids[i];
        if (edid.size() > kEdidMaxRead) continue;
        char model[kEdidModelSize];
        const int kind = fp2_format_edid_model(edid.data(), edid.size(), model, sizeof model);
        // Kind 0 (not an EDID) is not counted as a monitor. Kinds 1 and 2 both count.
        if (kind == 0) continue;
        ++monitors;
        char key[40];
        HashSlot hash;
        // The model key ignores the serial, so identical monitors share one deduplicated "mdl"
        // hash, with up to 8 distinct hashes.
        edid_model_key(edid.data(), key, sizeof key);
        if (fp2_hash_value("edid_model", key, hash) && !holds_hash(models, model_count, hash) && model_count < 8)
            std::memcpy(models[model_count++], hash, kHashSize);
        // Only kind 1 (a serial is present) feeds the edid hashes; duplicates and anything past 8
        // are dropped. "edid_noserial" is noted whenever fewer edid hashes than monitors result,
        // which also happens through deduplication or the cap.
        if (kind == 1 && edid_count < 8 && fp2_hash_value("edid", model, hash) &&
            !holds_hash(edids, edid_count, hash)) {
            std::memcpy(edids[edid_count], hash, kHashSize);
            fp2_add_raw_entry(&r.raw, "edid", edid_count, model);
            ++edid_count;
        }
        // Up to 4 distinct monitor descriptions; a text equal to one already stored is skipped.
        if (r.desc.mon_count < 4) {
            char text[16];
            DescriptionSlot slot;
            edid_monitor_text(edid.data(), text, sizeof text);
            description_rule(text, slot);
            bool seen = false;
            for (int m = 0; m < r.desc.mon_count; ++m)
                seen = seen || std::strcmp(r.desc.mon[m], slot) == 0;
            if (!seen) std::memcpy(r.desc.mon[r.desc.mon_count++], slot, sizeof slot);
        }
    }
    // The local arrays are copied whole, so slots past the counts stay zeroed.
    r.disp.flag = 1;
    std::memcpy(r.disp.edid, edids, sizeof edids);
    r.disp.edid_count = edid_count;
    std::memcpy(r.disp.mdl, models, sizeof models);
    r.disp.mdl_count = model_count;
    if (monitors > edid_count) fp2_note_error(r, "edid_noserial", "some");
}

void fp2_collect_install_ids(Source& source, Fp2Record& r) {
    const InstallIds ids = source.install_ids();
    const struct {
        const std::string& value;
        const char* name;
        HashSlot& slot;
    } texts[] = {{ids.sqm, "sqm", r.inst.sqm},
                 {ids.sus, "sus", r.inst.sus},
                 {ids.hwprof, "hwprof", r.inst.hwprof},
                 {ids.prodid, "prodid", r.inst.prodid}};
    char text[200];
    for (const auto& t : texts) {
        // Each ID is cut to 199 chars. An empty one notes "no_value" and is neither hashed nor
        // listed.
        bounded_copy(t.value.c_str(), 199, text, sizeof text);
        if (!text[0]) {
            fp2_note_error(r, t.name, "no_value");
            continue;
        }
        fp2_hash_value(t.name, text, t.slot);
        fp2_add_raw_plain(&r.raw, t.name, text);
    }
    // A missing key and a zero value give different reasons. The time is printed in decimal before
    // hashing.
    if (!ids.install_time.key) {
        fp2_note_error(r, "itime", "no_key");
    } else if (ids.install_time.value == 0) {
        fp2_note_error(r, "itime", "no_value");
    } else {
        fp_snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(ids.install_time.value));
        fp2_hash_value("itime", text, r.inst.itime);
        fp2_add_raw_plain(&r.raw, "install_time", text);
    }
    bounded_copy(ids.machine_guid.text.c_str(), 199, text, sizeof text);
    // The machine GUID goes to the raw table even when empty, and it is never hashed here.
    fp2_add_raw_plain(&r.raw, "machine_guid", text);
    // Only non-zero dates that fit in 32 bits are listed, since they are printed through unsigned
    // long.
    if (ids.install_date.key && ids.install_date.value != 0 && ids.install_date.value <= 0xFFFFFFFFu) {
        fp_snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(ids.install_date.value));
        fp2_add_raw_plain(&r.raw, "os_install", text);
    }
    if (ids.system_dir && !ids.volume_error) {
        // Printed as 8 zero-padded hex digits, and only when the system directory is known and the
        // volume query did not fail.
        fp_snprintf(text, sizeof text, "%08lx", static_cast<unsigned long>(ids.volume_serial));
        fp2_add_raw_plain(&r.raw, "volume_serial", text);
    }
    char brand[49];
    if (!cpu_brand(source, brand)) return;
    char cleaned[64];
    std::size_t n = 0;
    // Control chars, non-ASCII bytes, '"' and '\\' become '_', so the brand can be placed in a
    // JSON string unescaped. The 48-char brand always fits the 63-char limit.
    for (; n < 63 && brand[n]; ++n) {
        const auto c = static_cast<unsigned char>(brand[n]);
        cleaned[n] = (c < 0x20 || c > 0x7E || c == '"' || c == '\\') ? '_' : static_cast<char>(c);
    }
    cleaned[n] = '\0';
    trim_in_place(cleaned, " \t");
    fp2_add_raw_plain(&r.raw, "cpu_brand", cleaned);
    description_rule(cleaned, r.desc.cpu);
}

} // namespace bm::fp

// Collector 1: eleven kinds of identifiers, each hashed under the collector-1
// prefix, written as the values text and the reasons text.

#include "collectors.hpp"
#include "firmware.hpp"
#include "storage.hpp"

#include <algorithm>
#include <cstring>

namespace bm::fp {

namespace {

// Every step appends to both buffers. values receives a hash, a hash array, null or a count.
// reasons receives an entry only for items that came out missing.
struct Fp1Context {
    JsonBuf values;
    JsonBuf reasons;
};

// Both buffers begin with "{", so a length above 1 means an entry is already written and the next
// needs a comma.
const char* separator(const JsonBuf& buf) { return buf.length > 1 ? "," : ""; }

// A zero return means no hash was written. fp1_emit_hashed then reports the item missing, and the
// array collectors do not count the slot.
int fp1_hash_value(const char* name, const char* value, char* slot) {
    return prefixed_hash(kFp1Prefix, name, value, slot);
}

// The same item key goes to both buffers: null in values, and the reason in reasons after escaping
// it into a 1200-byte buffer.
void fp1_emit_missing(Fp1Context& ctx, const char* item, const char* reason) {
    json_buf_appendf(ctx.values, "%s\"%s\":null", separator(ctx.values), item);
    json_buf_appendf(ctx.reasons, "%s\"%s\":", separator(ctx.reasons), item);
    char escaped[1200];
    escape_reason(reason, escaped, sizeof escaped);
    json_buf_appendf(ctx.reasons, "\"%s\"", escaped);
}

// There are three outcomes: a usable value is hashed, a placeholder is reported as "placeholder",
// and anything else gets the caller's fallback. The fallback also covers a real value whose hash
// failed.
void fp1_emit_hashed(Fp1Context& ctx, const char* item, const char* candidate, const char* fallback) {
    char slot[kHashSize];
    const bool present = candidate && candidate[0];
    if (present && !fp1_is_placeholder(candidate) && fp1_hash_value(item, candidate, slot)) {
        json_buf_appendf(ctx.values, "%s\"%s\":\"%s\"", separator(ctx.values), item, slot);
    } else if (present && fp1_is_placeholder(candidate)) {
        fp1_emit_missing(ctx, item, "placeholder");
    } else {
        fp1_emit_missing(ctx, item, fallback);
    }
}

// An empty array becomes a missing item with the given reason and writes nothing into values.
// Otherwise the array goes only into values.
void emit_array(Fp1Context& ctx, const char* item, HashSlot* slots, int count, const char* reason) {
    if (count == 0) {
        fp1_emit_missing(ctx, item, reason);
        return;
    }
    // sort_unique_hashes returns a new count, and only that many leading slots are written out.
    count = sort_unique_hashes(slots, count);
    json_buf_appendf(ctx.values, "%s\"%s\":[", separator(ctx.values), item);
    for (int i = 0; i < count; ++i)
        json_buf_appendf(ctx.values, "%s\"%s\"", i ? "," : "", slots[i]);
    json_buf_appendf(ctx.values, "]");
}

// Used when the table gives nothing usable, so all four firmware items share one reason.
void missing_all(Fp1Context& ctx, const char* reason) {
    for (const char* item : {"smbios_uuid", "system_serial", "board_serial", "board_model"})
        fp1_emit_missing(ctx, item, reason);
}

// "maker|product", or the empty text when both are empty.
void emit_board_model(Fp1Context& ctx, const char* maker, const char* product, const char* fallback) {
    char model[400];
    model[0] = '\0';
    // One empty half still yields text, e.g. maker "X" with an empty product gives "X|", which is
    // hashed. Both empty leaves model empty, so the fallback is reported.
    if (maker[0] || product[0]) fp_snprintf(model, sizeof model, "%s|%s", maker, product);
    fp1_emit_hashed(ctx, "board_model", model, fallback);
}

// The table could not be read: the identifiers stay missing with the read's
// reason. The board's maker and product are plain strings the system may
// still show, and count when it does.
void missing_table(Fp1Context& ctx, Source& source, const char* reason) {
    for (const char* item : {"smbios_uuid", "system_serial", "board_serial"})
        fp1_emit_missing(ctx, item, reason);
    const FirmwareStrings strings = source.firmware_strings();
    char maker[160], product[160];
    // Each half is cut to 159 characters, so "maker|product" is at most 159+1+159 = 319 characters
    // and fits the 400-byte model.
    bounded_copy(strings.board_vendor.c_str(), 159, maker, sizeof maker);
    bounded_copy(strings.board_product.c_str(), 159, product, sizeof product);
    emit_board_model(ctx, maker, product, reason);
}

void fp1_collect_smbios(Fp1Context& ctx, Source& source) {
    const RawRead read = source.smbios_table();
    char reason[40];
    // Out of memory reports all four items as "oom" without trying the firmware strings.
    if (read.error == winerr::kNotEnoughMemory) return missing_all(ctx, "oom");
    // An error, an empty read and an oversized read all yield "no_smbios:<error>". Only a nonzero
    // error still tries the board strings; with error 0 all four items get "no_smbios:0".
    if (read.error || read.bytes.empty() || read.bytes.size() > kSmbiosMaxSize) {
        fp_snprintf(reason, sizeof reason, "no_smbios:%lu", static_cast<unsigned long>(read.error));
        if (read.error) return missing_table(ctx, source, reason);
        return missing_all(ctx, reason);
    }
    const std::uint8_t* table = nullptr;
    std::size_t length = 0;
    if (!smbios_structure_table(read.bytes.data(), read.bytes.size(), &table, &length))
        return missing_all(ctx, "read_failed");

    std::uint8_t len = 0;
    long off = smbios_find_structure(table, length, 1, &len);
    // A type 1 structure shorter than 25 bytes counts as absent. The UUID read below spans offsets
    // 8 to 23, and offset 7 holds the serial's string number.
    if (off < 0 || len < 25) {
        fp1_emit_missing(ctx, "smbios_uuid", "no_type1");
        fp1_emit_missing(ctx, "system_serial", "no_type1");
    } else {
        const std::uint8_t* uuid = table + off + 8;
        // An all-zero or all-0xFF UUID is reported as a placeholder and is never hashed.
        if (std::all_of(uuid, uuid + 16, [](std::uint8_t b) { return b == 0x00; }) ||
            std::all_of(uuid, uuid + 16, [](std::uint8_t b) { return b == 0xFF; })) {
            fp1_emit_missing(ctx, "smbios_uuid", "placeholder");
        } else {
            char text[33];
            // 16 bytes become 32 lowercase hex digits plus the terminator, which is why text has
            // 33 bytes.
            hex_lower(uuid, 16, text);
            fp1_emit_hashed(ctx, "smbios_uuid", text, "empty");
        }
        char serial[160];
        smbios_get_string(table, length, static_cast<std::size_t>(off), len, table[off + 7], serial, sizeof serial);
        fp1_emit_hashed(ctx, "system_serial", serial, "empty");
    }

    off = smbios_find_structure(table, length, 2, &len);
    // A type 2 structure shorter than 8 bytes counts as absent, which keeps offsets 4, 5 and 7
    // read below inside it. Both board items then share "no_type2".
    if (off < 0 || len < 8) {
        fp1_emit_missing(ctx, "board_serial", "no_type2");
        fp1_emit_missing(ctx, "board_model", "no_type2");
        return;
    }
    const auto at = static_cast<std::size_t>(off);
    char serial[160], maker[160], product[160];
    smbios_get_string(table, length, at, len, table[at + 7], serial, sizeof serial);
    fp1_emit_hashed(ctx, "board_serial", serial, "empty");
    smbios_get_string(table, length, at, len, table[at + 4], maker, sizeof maker);
    smbios_get_string(table, length, at, len, table[at + 5], product, sizeof product);
    emit_board_model(ctx, maker, product, "empty");
}

void fp1_collect_disk_serials(Fp1Context& ctx, Source& source) {
    HashSlot slots[16];
    int count = 0;
    int usb = 0, iscsi = 0, virt = 0, other = 0;
    const DriveWalk walk = for_each_opened_drive(source.drives(), [&](const Drive& drive, DriveWalk& w) {
        const RawRead& page = drive.property_page;
        // A drive whose property page failed or is too short is skipped. Its error is kept as
        // last_error for the reason text.
        if (page.error || page.bytes.size() < kDeviceDescriptorHeader) {
            if (page.error) w.last_error = page.error;
            return;
        }
        // Any drive that gets a class is only counted under that class and never hashed.
        if (const char* cls = classify_storage_device(page.bytes.data(), page.bytes.size())) {
            if (!std::strcmp(cls, "usb_sd") || !std::strcmp(cls, "removable"))
                ++usb;
            else if (!std::strcmp(cls, "iscsi"))
                ++iscsi;
            else if (!std::strcmp(cls, "virtual"))
                ++virt;
            else
                ++other;
            return;
        }
        char text[160], serial[160];
        descriptor_text(page.bytes.data(), page.bytes.size(), 24, 159, text, sizeof text);
        normalise_serial(text, 159, serial, sizeof serial);
        if (!serial_usable(serial)) return;
        // Serials beyond 16 are dropped. A failed hash does not advance count, so the next serial
        // reuses that slot.
        if (count < 16 && fp1_hash_value("disk", serial, slots[count])) ++count;
    });
    char reason[40];
    // "no_serial" applies when walk.opened is set. Otherwise the reason carries the last open
    // error.
    if (walk.opened) {
        fp_snprintf(reason, sizeof reason, "no_serial");
    } else {
        fp_snprintf(reason, sizeof reason, "cannot_open:%lu", walk.last_error);
    }
    emit_array(ctx, "disk_serials", slots, count, reason);
    // The skip counts are written even when disk_serials is null. The leading comma relies on the
    // firmware items written before them.
    json_buf_appendf(ctx.values, ",\"disk_skipped\":{\"usb\":%d,\"iscsi\":%d,\"virtual\":%d,\"other\":%d}", usb, iscsi,
                     virt, other);
}

void fp1_collect_cpu(Fp1Context& ctx, Source& source) {
    const CpuidRegs leaf0 = source.cpuid(0);
    char vendor[13];
    // The 12-character vendor text is stored across ebx, edx and ecx in that order.
    std::memcpy(vendor, &leaf0.ebx, 4);
    std::memcpy(vendor + 4, &leaf0.edx, 4);
    std::memcpy(vendor + 8, &leaf0.ecx, 4);
    vendor[12] = '\0';
    const CpuidRegs leaf1 = source.cpuid(1);
    char brand[49];
    if (!cpu_brand(source, brand)) brand[0] = '\0';
    char candidate[200];
    // The candidate always contains two "|" and eight hex digits, e.g. eax 0x306A9 gives
    // "...|000306a9|...". It is never empty, so "empty" appears only when the hash fails.
    fp_snprintf(candidate, sizeof candidate, "%s|%08x|%s", vendor, leaf1.eax, brand);
    fp1_emit_hashed(ctx, "cpu", candidate, "empty");
}

void fp1_collect_gpus(Fp1Context& ctx, Source& source) {
    const auto adapters = source.display_adapters();
    HashSlot slots[8];
    int count = 0;
    // At most 16 adapters are examined and at most 8 are hashed.
    for (std::size_t n = 0; n < adapters.size() && n < 16; ++n) {
        char id[260];
        bounded_copy(adapters[n].device_id.c_str(), 259, id, sizeof id);
        if (!is_pci_display_id(id)) continue;
        // The id is cut at "&REV_", so two ids that differ only from there on hash the same.
        if (char* rev = std::strstr(id, "&REV_")) *rev = '\0';
        if (count < 8 && fp1_hash_value("gpu", id, slots[count])) ++count;
    }
    emit_array(ctx, "gpu", slots, count, "none_found");
}

constexpr const char* kVirtualAdapterTokens[] = {"virtual",  "vmware",    "hyper-v",   "vethernet", "tap-",      "tap ",
                                                 "loopback", "tailscale", "wireguard", "vpn",       "bluetooth", "vbox",
                                                 "wintun",   "zerotier",  "npcap",     "pseudo"};

void fp1_collect_macs(Fp1Context& ctx, Source& source) {
    const AdapterList list = source.adapters();
    if (list.error == winerr::kNotEnoughMemory) return fp1_emit_missing(ctx, "macs", "oom");
    if (list.error) {
        char reason[40];
        fp_snprintf(reason, sizeof reason, "api_failed:%lu", static_cast<unsigned long>(list.error));
        return fp1_emit_missing(ctx, "macs", reason);
    }
    HashSlot slots[16];
    int count = 0, local_admin = 0, virt = 0;
    for (const NetAdapter& a : list.adapters) {
        // Only interface types 6 and 71 with a six-byte address are kept. An all-zero address is
        // skipped uncounted.
        if ((a.if_type != 6 && a.if_type != 71) || a.address.size() != 6) continue;
        if (std::all_of(a.address.begin(), a.address.end(), [](std::uint8_t b) { return b == 0; })) continue;
        char description[200];
        lower_copy(a.has_description ? a.description.c_str() : "", 199, description, sizeof description);
        // The lowercased description is matched against kVirtualAdapterTokens. A match is counted
        // as virtual and not hashed.
        if (find_token(description, kVirtualAdapterTokens, std::size(kVirtualAdapterTokens)) >= 0) {
            ++virt;
            continue;
        }
        // An address with the 0x02 bit of its first byte set is counted as local_admin and not
        // hashed.
        if (a.address[0] & 0x02) {
            ++local_admin;
            continue;
        }
        char mac[13];
        hex_lower(a.address.data(), 6, mac);
        if (count < 16 && fp1_hash_value("mac", mac, slots[count])) ++count;
    }
    emit_array(ctx, "macs", slots, count, "none_found");
    json_buf_appendf(ctx.values, ",\"mac_local_admin\":%d,\"mac_virtual\":%d", local_admin, virt);
}

void fp1_collect_os_ids(Fp1Context& ctx, Source& source) {
    const InstallIds ids = source.install_ids();
    char text[200];
    if (!ids.system_dir) {
        fp1_emit_missing(ctx, "volume_serial", "no_system_dir");
    } else if (ids.volume_error) {
        fp_snprintf(text, sizeof text, "api_failed:%lu", static_cast<unsigned long>(ids.volume_error));
        fp1_emit_missing(ctx, "volume_serial", text);
    } else {
        // The serial is hashed as eight lowercase hex digits, e.g. 0x1A2B gives "00001a2b".
        fp_snprintf(text, sizeof text, "%08lx", static_cast<unsigned long>(ids.volume_serial));
        fp1_emit_hashed(ctx, "volume_serial", text, "empty");
    }

    if (!ids.machine_guid.key) {
        fp1_emit_missing(ctx, "machine_guid", "no_key");
    } else if (ids.machine_guid.text.empty()) {
        fp1_emit_missing(ctx, "machine_guid", "no_value");
    } else {
        bounded_copy(ids.machine_guid.text.c_str(), 199, text, sizeof text);
        fp1_emit_hashed(ctx, "machine_guid", text, "empty");
    }

    if (!ids.install_date.key) {
        fp1_emit_missing(ctx, "os_install", "no_key");
    } else if (ids.install_date.value == 0 || ids.install_date.value > 0xFFFFFFFFu) {
        fp1_emit_missing(ctx, "os_install", "no_value");
    } else {
        fp_snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(ids.install_date.value));
        fp1_emit_hashed(ctx, "os_install", text, "empty");
    }
}

} // namespace

bool is_pci_display_id(const char* id) {
    const std::size_t prefix = sizeof kPciPrefix - 1;
    if (std::strncmp(id, kPciPrefix, prefix) != 0) return false;
    // The four characters right after the prefix must not be "1414".
    return std::strncmp(id + prefix, "1414", 4) != 0;
}

// Leaf 0x80000000 must report at least 0x80000004. Three leaves of 16 bytes fill brand[0..47], and
// brand[48] ends it, so the caller must pass 49 bytes.
bool cpu_brand(Source& source, char* brand) {
    brand[0] = '\0';
    if (source.cpuid(0x80000000).eax < 0x80000004) return false;
    for (std::uint32_t i = 0; i < 3; ++i) {
        const CpuidRegs r = source.cpuid(0x80000002 + i);
        const std::uint32_t words[4] = {r.eax, r.ebx, r.ecx, r.edx};
        std::memcpy(brand + 16 * i, words, 16);
    }
    brand[48] = '\0';
    return true;
}

// The collectors run in a fixed order, which fixes the key order in both texts. The result is 1
// only if both buffers are still ok after the closing braces.
int collect1(Source& source, char* values, std::size_t values_size, char* reasons, std::size_t reasons_size) {
    if (!values || !reasons || values_size < 64 || reasons_size < 16) return 0;
    Fp1Context ctx{json_buf_wrap(values, values_size), json_buf_wrap(reasons, reasons_size)};
    json_buf_appendf(ctx.values, "{");
    json_buf_appendf(ctx.reasons, "{");
    fp1_collect_smbios(ctx, source);
    fp1_collect_disk_serials(ctx, source);
    fp1_collect_cpu(ctx, source);
    fp1_collect_gpus(ctx, source);
    fp1_collect_macs(ctx, source);
    fp1_collect_os_ids(ctx, source);
    json_buf_appendf(ctx.values, "}");
    json_buf_appendf(ctx.reasons, "}");
    return ctx.values.ok && ctx.reasons.ok ? 1 : 0;
}

} // namespace bm::fp

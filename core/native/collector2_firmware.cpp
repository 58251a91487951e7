// Collector 2's firmware and disk probes.

#include "collectors.hpp"
#include "firmware.hpp"
#include "storage.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace bm::fp {

namespace {

// Fills the firmware and disk parts of collector 2's record with identifier hashes, descriptions,
// raw entries and error notes. fp2_collect_smbios parses the first SMBIOS table for identity,
// modules, chassis, BIOS and processor, parses a second copy only to compare with it, checks model
// names from source.model_names(), and hashes the ACPI FACP OEM text; when the first read fails it
// falls back to plain firmware strings. fp2_collect_disks walks the drives, hashing serials from
// the property page and the device-ID page and comparing the two, then hashes the system volume's
// partition and disk identifiers. set_word stores one short agreement word.
void set_word(WordSlot& slot, const char* word) { bounded_copy(word, 7, slot, sizeof slot); }

// Gives "na" when either side is empty, so a missing value is never counted as a mismatch.
const char* agreement(const char* a, const char* b) {
    if (!a[0] || !b[0]) return "na";
    return std::strcmp(a, b) == 0 ? "same" : "diff";
}

bool equal_ignoring_case(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
    return *a == *b;
}

// A usable table: one to 1 MiB, its structure table after the header.
bool table_of(const RawRead& read, const std::uint8_t** table, std::size_t* length) {
    if (read.error || read.bytes.empty() || read.bytes.size() > kSmbiosMaxSize) return false;
    return smbios_structure_table(read.bytes.data(), read.bytes.size(), table, length);
}

// A pair is compared only when both sides were read, ignoring case and outer spaces and tabs. The
// word is "na" with no pair, "same" when each compared pair matches, else "diff".
void model_check(Source& source, const SmbiosIdentity& a, Fp2Record& r) {
    const ModelNames names = source.model_names();
    char reg[2][160], smbios[2][100];
    bounded_copy(names.system_product.c_str(), 159, reg[0], sizeof reg[0]);
    bounded_copy(names.board_product.c_str(), 159, reg[1], sizeof reg[1]);
    bounded_copy(a.system_product, 99, smbios[0], sizeof smbios[0]);
    bounded_copy(a.board_product, 99, smbios[1], sizeof smbios[1]);
    int compared = 0, equal = 0;
    for (int i = 0; i < 2; ++i) {
        // Taken before trimming, so a name of only spaces still counts and then differs from any
        // non-empty SMBIOS name.
        const bool read = reg[i][0] != '\0';
        trim_in_place(reg[i], " \t");
        trim_in_place(smbios[i], " \t");
        if (!read || !smbios[i][0]) continue;
        ++compared;
        if (equal_ignoring_case(reg[i], smbios[i])) ++equal;
    }
    set_word(r.smbios.model_reg, compared == 0 ? "na" : compared == equal ? "same" : "diff");
}

void memory_modules(SmbiosScan& scan, Fp2Record& r) {
    if (scan.descriptor_count == 0) {
        fp2_note_error(r, "dimm", "none");
        return;
    }
    // Sorting makes the hashes and joined text independent of the order the modules appear in the
    // table.
    sort_text_slots(scan.descriptors[0], scan.descriptor_count, kDescriptorSize);
    char joined[900];
    std::size_t length = 0;
    joined[0] = '\0';
    for (int i = 0; i < scan.descriptor_count; ++i) {
        const char* d = scan.descriptors[i];
        fp2_add_raw_entry(&r.raw, "dimm", i, d);
        // Up to 16 module hashes are kept; a refused hash uses no slot, while its raw entry is
        // still added.
        if (r.smbios.dimm_count < 16 && fp2_hash_value("dimm", d, r.smbios.dimm[r.smbios.dimm_count]))
            ++r.smbios.dimm_count;
        const int n = fp_snprintf(joined + length, sizeof joined - length, "%s;", d);
        // A truncated print reports more than it wrote, so the length is capped at the last byte
        // of joined to keep the next print inside it.
        length = std::min(length + static_cast<std::size_t>(std::max(n, 0)), sizeof joined - 1);
        // Modules after the text passes 660 characters are left out of the joined text, the raw
        // table and the slots; if joined is still too long for fp2_hash_value, dimm_all stays
        // empty.
        if (length > 660) break;
    }
    fp2_hash_value("dimm_all", joined, r.smbios.dimm_all);
}

void acpi_oem(Source& source, Fp2Record& r) {
    const RawRead facp = source.acpi_table("FACP");
    // Access denied is checked first so it is reported as read_failed; any other error, or a size
    // outside kAcpiHeaderSize to 4095, counts as no_facp.
    if (facp.error == winerr::kAccessDenied) {
        fp2_note_error(r, "acpi_oem", "read_failed");
        return;
    }
    if (facp.error || facp.bytes.size() < kAcpiHeaderSize || facp.bytes.size() > 4095) {
        fp2_note_error(r, "acpi_oem", "no_facp");
        return;
    }
    char text[100];
    acpi_oem_text(facp.bytes.data(), facp.bytes.size(), text, sizeof text);
    fp2_hash_value("acpi_oem", text, r.smbios.acpi_oem);
}

// The table could not be read: its identifiers, modules, chassis and
// processor stay unknown, but the plain strings the system may still show
// give the BIOS text and the descriptions.
void readable_strings(Source& source, Fp2Record& r) {
    const FirmwareStrings strings = source.firmware_strings();
    char product[100], vendor[100], version[100], date[40], text[240];
    bounded_copy(strings.system_product.c_str(), 99, product, sizeof product);
    description_rule(product, r.desc.sys);
    bounded_copy(strings.board_product.c_str(), 99, product, sizeof product);
    description_rule(product, r.desc.board);
    bounded_copy(strings.bios_vendor.c_str(), 99, vendor, sizeof vendor);
    bounded_copy(strings.bios_version.c_str(), 99, version, sizeof version);
    bounded_copy(strings.bios_date.c_str(), 39, date, sizeof date);
    // With no BIOS text at all no hash is made; otherwise empty parts stay as empty fields, e.g.
    // vendor "V" and date "D" give "V||D".
    if (!vendor[0] && !version[0] && !date[0]) return;
    fp_snprintf(text, sizeof text, "%s|%s|%s", vendor, version, date);
    fp2_hash_value("bios", text, r.smbios.bios);
    description_rule(text, r.desc.bios);
}

} // namespace

void fp2_collect_smbios(Source& source, Fp2Record& r) {
    const RawRead first = source.smbios_table();
    const std::uint8_t* table = nullptr;
    std::size_t length = 0;
    // Only a failed read falls back to the plain strings; a table that was read but is empty, too
    // large or not parsable just adds the error.
    if (!table_of(first, &table, &length)) {
        fp2_note_error(r, "smbios", "no_table");
        if (first.error) readable_strings(source, r);
        return;
    }
    SmbiosIdentity a;
    fp2_parse_smbios(table, length, a);
    if (a.uuid_valid) {
        fp2_hash_value("smbios_uuid", a.uuid, r.smbios.uuid);
        fp2_add_raw_plain(&r.raw, "smbios_uuid", a.uuid);
    } else {
        fp2_note_error(r, "smbios_uuid", "placeholder");
    }
    fp2_add_raw_plain(&r.raw, "system_serial", a.system_serial_read);
    fp2_add_raw_plain(&r.raw, "board_serial", a.board_serial_read);

    const RawRead second = source.smbios_table_second();
    const std::uint8_t* table_b = nullptr;
    std::size_t length_b = 0;
    if (table_of(second, &table_b, &length_b)) {
        SmbiosIdentity b;
        fp2_parse_smbios(table_b, length_b, b);
        // Both copies hash under the name "smbios_uuid", so uuid and uuid_fw2 match whenever the
        // two UUIDs do.
        if (b.uuid_valid) fp2_hash_value("smbios_uuid", b.uuid, r.smbios.uuid_fw2);
        // Serial and board agreement use the parsed fields and give "na" when either table lacks
        // one.
        set_word(r.smbios.uuid_agree, a.uuid_valid && b.uuid_valid ? agreement(a.uuid, b.uuid) : "na");
        set_word(r.smbios.serial_agree, agreement(a.system_serial, b.system_serial));
        set_word(r.smbios.board_agree, agreement(a.board_serial, b.board_serial));
    } else {
        fp2_note_error(r, "smbios_fw2", "no_table");
        set_word(r.smbios.uuid_agree, "na");
        set_word(r.smbios.serial_agree, "na");
        set_word(r.smbios.board_agree, "na");
    }

    model_check(source, a, r);
    description_rule(a.system_product, r.desc.sys);
    description_rule(a.board_product, r.desc.board);

    SmbiosScan scan;
    fp2_scan_smbios(table, length, scan);
    memory_modules(scan, r);
    if (scan.chassis[0]) {
        fp2_hash_value("chassis", scan.chassis, r.smbios.chassis);
        fp2_add_raw_plain(&r.raw, "chassis", scan.chassis);
    } else {
        fp2_note_error(r, "chassis", "placeholder");
    }
    if (scan.bios[0]) {
        fp2_hash_value("bios", scan.bios, r.smbios.bios);
        description_rule(scan.bios, r.desc.bios);
    }
    if (scan.cpu[0]) {
        fp2_hash_value("cpu_id", scan.cpu, r.smbios.cpu_id);
        fp2_add_raw_plain(&r.raw, "cpu_id", scan.cpu);
    }
    acpi_oem(source, r);
}

namespace {

// Letters and digits only, upper-cased.
void reduce(const char* text, std::size_t max, char* out) {
    std::size_t n = 0;
    for (; *text && n < max; ++text)
        if (std::isalnum(static_cast<unsigned char>(*text))) out[n++] = static_cast<char>(std::toupper(*text));
    out[n] = '\0';
}

void drive_description(const RawRead& page, Fp2Record& r) {
    // At most 8 descriptions; later drives still have their serials collected.
    if (r.desc.disk_count >= 8) return;
    char vendor[31], product[41], text[100];
    descriptor_text(page.bytes.data(), page.bytes.size(), 12, 30, vendor, sizeof vendor);
    descriptor_text(page.bytes.data(), page.bytes.size(), 16, 40, product, sizeof product);
    // A space goes in only when there is a vendor; when vendor and product would not fit text, the
    // vendor alone is used.
    const std::size_t joined = std::strlen(vendor) + (vendor[0] ? 1 : 0) + std::strlen(product);
    if (joined < 98)
        fp_snprintf(text, sizeof text, "%s%s%s", vendor, vendor[0] ? " " : "", product);
    else
        fp_snprintf(text, sizeof text, "%s", vendor);
    description_rule(text, r.desc.disk[r.desc.disk_count]);
    // The slot is counted only if description_rule leaves text, so an empty result is overwritten
    // by the next drive.
    if (r.desc.disk[r.desc.disk_count][0]) ++r.desc.disk_count;
}

void system_volume(Source& source, Fp2Record& r) {
    SystemVolume v = source.system_volume();
    if (!v.system_dir) return;
    char reason[32];
    // Each failure becomes a prefix plus a decimal code, e.g. "part_%lu" with 2 gives "part_2".
    auto note = [&](const char* name, const char* format, std::uint32_t code) {
        fp_snprintf(reason, sizeof reason, format, static_cast<unsigned long>(code));
        fp2_note_error(r, name, reason);
    };
    if (v.error) return note("part", "vol_%lu", v.error);
    if (!v.single_disk) return note("part", "part_%lu", winerr::kNotSupported);
    if (!v.is_partition) {
        // A filesystem on the whole disk has no partition table to read.
        note("part", "part_%lu", winerr::kNotFound);
        return note("guid", "layout_%lu", winerr::kNotFound);
    }
    // When the disk could not be read, a recorded table is used if there is one; only with neither
    // is the disk error reported.
    if (v.disk_error && v.recorded.style == PartitionTable::kNone) {
        note("part", "part_%lu", v.disk_error);
        return note("guid", "disk_%lu", v.disk_error);
    }
    const PartitionTable t = v.disk_error ? v.recorded : read_partition_table(v.read, v.sector_size);
    if (t.error) {
        note("part", "part_%lu", t.error);
        return note("guid", "layout_%lu", t.error);
    }
    char text[64];
    const auto entry = std::find_if(t.entries.begin(), t.entries.end(),
                                    [&](const PartitionEntry& e) { return e.start_lba == v.start_lba; });
    if (entry == t.entries.end()) {
        note("part", "part_%lu", winerr::kNotFound);
    } else if (t.style == PartitionTable::kGpt) {
        format_guid(entry->guid, text);
        fp2_hash_value("gpt_part", text, r.disk.part);
    } else {
        // MBR partitions are identified by byte offset and length, e.g. start_lba 2048 with
        // 512-byte sectors gives 1048576.
        const std::uint64_t start = entry->start_lba * v.sector_size;
        const std::uint64_t length = entry->length_lba * v.sector_size;
        fp_snprintf(text, sizeof text, "mbr|%lld|%lld", static_cast<long long>(start), static_cast<long long>(length));
        fp2_hash_value("mbr_part", text, r.disk.part);
    }
    // The disk identifier is hashed even when no partition entry matched the volume's start
    // sector.
    if (t.style == PartitionTable::kGpt) {
        format_guid(t.disk_guid, text);
        fp2_hash_value("gpt_disk", text, r.disk.guid);
    } else {
        fp_snprintf(text, sizeof text, "%08lx", static_cast<unsigned long>(t.mbr_signature));
        fp2_hash_value("mbr_sig", text, r.disk.guid);
    }
}

} // namespace

void fp2_collect_disks(Source& source, Fp2Record& r) {
    bool compared = false, all_agree = true;
    const DriveWalk walk = for_each_opened_drive(source.drives(), [&](const Drive& drive, DriveWalk&) {
        char serial[160] = "";
        const RawRead& page = drive.property_page;
        // A property page must have at least 40 bytes before any field is read; a drive
        // fp2_drive_skipped rejects is left out entirely, device-ID page included.
        if (!page.error && page.bytes.size() > 39) {
            if (fp2_drive_skipped(page.bytes.data(), page.bytes.size())) return;
            drive_description(page, r);
            char text[160];
            descriptor_text(page.bytes.data(), page.bytes.size(), 24, 159, text, sizeof text);
            normalise_serial(text, 159, serial, sizeof serial);
            if (!serial_usable(serial)) serial[0] = '\0';
            const int slot = r.disk.ser_prop_count;
            // The raw entry is added only once the hash fills the slot, so raw "disk.N" keys line
            // up with ser_prop slots.
            if (serial[0] && slot < 16 && fp2_hash_value("disk_prop", serial, r.disk.ser_prop[slot])) {
                fp2_add_raw_entry(&r.raw, "disk", slot, serial);
                ++r.disk.ser_prop_count;
            }
        }
        DeviceIdText ids{};
        const RawRead& id_page = drive.device_id_page;
        if (!id_page.error && id_page.bytes.size() >= kDeviceIdHeader) {
            device_id_text(id_page.bytes.data(), id_page.bytes.size(), ids);
            const int slot = r.disk.ser_devid_count;
            if (ids.text[0] && slot < 16 && fp2_hash_value("disk_devid", ids.text, r.disk.ser_devid[slot])) {
                fp2_add_raw_entry(&r.raw, "disk_devid", slot, ids.text);
                ++r.disk.ser_devid_count;
            }
        }
        // Compared only when there is a usable serial and has_vendor_id is set; the reduced serial
        // must appear inside the reduced ID text, e.g. "ab-12" becomes "AB12" and matches
        // "XYZAB12".
        if (serial[0] && ids.has_vendor_id) {
            char reduced_serial[300], reduced_ids[700];
            reduce(serial, 299, reduced_serial);
            reduce(ids.text, 699, reduced_ids);
            compared = true;
            if (!std::strstr(reduced_ids, reduced_serial)) all_agree = false;
        }
    });
    // An error is noted only when no drive opened at all, with the last open error as its code.
    if (walk.opened == 0) {
        char reason[32];
        fp_snprintf(reason, sizeof reason, "open_%lu", walk.last_error);
        fp2_note_error(r, "disk", reason);
    }
    // "na" when no drive was compared, "diff" if any one comparison failed.
    set_word(r.disk.agree, !compared ? "na" : all_agree ? "same" : "diff");
    system_volume(source, r);
}

} // namespace bm::fp

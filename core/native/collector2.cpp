// Collector 2's frame: the record, the hash, the error list, the raw table and
// the two writers.

#include "collectors.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace bm::fp {

// Builds collector 2's record and turns it into two outputs: a JSON document of hashed values
// grouped in sections, and a flat JSON object of raw key/value text. collect2 zeroes the record,
// seeds the raw table, runs each probe in turn, then times the run and calls both writers. The
// probes share the record's raw table and error list, which fill in call order and drop entries
// once full. fp2_hash_value clears its output and returns 0 without hashing when prefix, name, one
// separator and value together exceed 899 characters, so a refused value leaves an empty slot.
int fp2_hash_value(const char* name, const char* value, char* out) {
    out[0] = '\0';
    // A long value is refused, never cut.
    if (std::strlen(kFp2Prefix) + std::strlen(name) + 1 + std::strlen(value) > 899) return 0;
    return prefixed_hash(kFp2Prefix, name, value, out);
}

// Errors past kFp2MaxErrors are dropped. The reason is cut to 31 characters, then lower-cased with
// every non-alphanumeric character turned into '_', so "No-API" becomes "no_api"; the name is kept
// as given.
void fp2_note_error(Fp2Record& record, const char* name, const char* reason) {
    if (record.err.count >= kFp2MaxErrors) return;
    Fp2Error& e = record.err.entries[record.err.count];
    bounded_copy(name, 23, e.name, sizeof e.name);
    bounded_copy(reason, 31, e.reason, sizeof e.reason);
    for (char* c = e.reason; *c; ++c) {
        if (*c >= 'A' && *c <= 'Z')
            *c = static_cast<char>(*c + 32);
        else if (!((*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9')))
            *c = '_';
    }
    ++record.err.count;
}

// Does nothing for a null or full table or a null or empty value, so an unread field never yields
// an empty entry. A key starting with '#' makes the raw writer insert the value unquoted, without
// the '#'.
void fp2_add_raw_plain(Fp2RawTable* table, const char* key, const char* value) {
    if (!table || table->count >= kFp2MaxRaw || !value || !value[0]) return;
    Fp2RawEntry& e = table->entries[table->count++];
    bounded_copy(key, 19, e.key, sizeof e.key);
    bounded_copy(value, 159, e.value, sizeof e.value);
}

// The key is name, dot, index: "dimm" and 2 give "dimm.2". An empty name gives an empty key.
void fp2_add_raw_entry(Fp2RawTable* table, const char* name, int index, const char* value) {
    char key[24] = "";
    if (name[0]) fp_snprintf(key, sizeof key, "%s.%d", name, index);
    fp2_add_raw_plain(table, key, value);
}

// Writes the table as one JSON object in entry order and returns its length without the
// terminator, or 0 when anything does not fit, in which case the buffer may hold a partial,
// unterminated object. Entries "#v"="1" and "disk.0"="a"b" give {"v":1,"disk.0":"a\"b"}.
std::uint32_t fp2_write_raw_table(const Fp2RawTable& table, char* out, std::size_t capacity) {
    if (capacity < 3) return 0;
    std::size_t pos = 0;
    out[pos++] = '{';
    for (int i = 0; i < table.count; ++i) {
        const Fp2RawEntry& e = table.entries[i];
        const char* comma = i ? "," : "";
        const std::size_t room = capacity - pos;
        int n;
        if (e.key[0] == '#') {
            n = std::snprintf(out + pos, room, "%s\"%s\":%s", comma, e.key + 1, e.value);
            if (n < 0 || static_cast<std::size_t>(n) >= room) return 0;
            pos += static_cast<std::size_t>(n);
            continue;
        }
        n = std::snprintf(out + pos, room, "%s\"%s\":\"", comma, e.key);
        if (n < 0 || static_cast<std::size_t>(n) >= room) return 0;
        pos += static_cast<std::size_t>(n);
        // Characters below 0x20 are dropped, not escaped; a quote or backslash gets a leading
        // backslash. Running short on any byte ends the whole write with 0.
        for (const char* v = e.value; *v; ++v) {
            const auto c = static_cast<unsigned char>(*v);
            if (c < 0x20) continue;
            if (c == '"' || c == '\\') {
                if (capacity - pos < 4) return 0;
                out[pos++] = '\\';
            } else if (capacity - pos < 3) {
                return 0;
            }
            out[pos++] = static_cast<char>(c);
        }
        if (capacity - pos < 3) return 0;
        out[pos++] = '"';
    }
    if (capacity - pos < 2) return 0;
    out[pos++] = '}';
    out[pos] = '\0';
    return static_cast<std::uint32_t>(pos);
}

namespace {

int clamp1000(long long v) { return static_cast<int>(std::clamp<long long>(v, 0, 1000)); }

// Members of one section: the first written has no leading comma.
struct Section {
    JsonBuf& buf;
    bool first = true;
    const char* sep() {
        const char* s = first ? "" : ",";
        first = false;
        return s;
    }
    // sep() runs only when the value is non-empty, so a skipped member leaves the comma state
    // unchanged.
    void text(const char* key, const char* value) {
        if (value[0]) json_buf_appendf(buf, "%s\"%s\":\"%s\"", sep(), key, value);
    }
    void number(const char* key, int value) { json_buf_appendf(buf, "%s\"%s\":%d", sep(), key, clamp1000(value)); }
    void boolean(const char* key, bool value) {
        json_buf_appendf(buf, "%s\"%s\":%s", sep(), key, value ? "true" : "false");
    }
    void array(const char* key, const HashSlot* slots, int count) {
        if (count <= 0) return;
        json_buf_appendf(buf, "%s\"%s\":[", sep(), key);
        for (int i = 0; i < count; ++i)
            json_buf_appendf(buf, "%s\"%s\"", i ? "," : "", slots[i]);
        json_buf_appendf(buf, "]");
    }
};

// The leading comma is always written because every section follows the "v" and "ms" members
// already in the object.
template <class Fill> void section(JsonBuf& buf, const char* name, Fill&& fill) {
    json_buf_appendf(buf, ",\"%s\":{", name);
    Section s{buf};
    fill(s);
    json_buf_appendf(buf, "}");
}

} // namespace

// Returns the JSON length, or 0 for zero capacity or when the buffer reported overflow; each
// section is written only when its test finds content.
std::uint32_t fp2_write_json(const Fp2Record& r, char* out, std::size_t capacity) {
    if (capacity == 0) return 0;
    JsonBuf buf = json_buf_wrap(out, capacity);
    json_buf_appendf(buf, "{\"v\":1,\"ms\":%d", clamp1000(r.ms));

    const auto& sm = r.smbios;
    if (sm.uuid[0] || sm.uuid_fw2[0] || sm.uuid_agree[0] || sm.chassis[0] || sm.bios[0] || sm.cpu_id[0] ||
        sm.acpi_oem[0] || sm.dimm_count > 0)
        section(buf, "smbios", [&](Section& s) {
            s.text("uuid", sm.uuid);
            s.text("uuid_fw2", sm.uuid_fw2);
            s.text("uuid_agree", sm.uuid_agree);
            s.text("serial_agree", sm.serial_agree);
            s.text("board_agree", sm.board_agree);
            s.text("model_reg", sm.model_reg);
            s.array("dimm", sm.dimm, sm.dimm_count);
            s.text("dimm_all", sm.dimm_all);
            s.text("chassis", sm.chassis);
            s.text("bios", sm.bios);
            s.text("cpu_id", sm.cpu_id);
            s.text("acpi_oem", sm.acpi_oem);
        });
    const auto& dk = r.disk;
    if (dk.ser_prop_count > 0 || dk.ser_devid_count > 0 || dk.agree[0] || dk.guid[0] || dk.part[0])
        section(buf, "disk", [&](Section& s) {
            s.array("ser_prop", dk.ser_prop, dk.ser_prop_count);
            s.array("ser_devid", dk.ser_devid, dk.ser_devid_count);
            s.text("agree", dk.agree);
            s.text("guid", dk.guid);
            s.text("part", dk.part);
        });
    if (r.net.override_flag || r.net.bt[0])
        section(buf, "net", [&](Section& s) {
            if (r.net.override_flag) s.number("ovr", std::clamp(r.net.override_count, 0, 16));
            s.text("bt", r.net.bt);
        });
    if (r.gpu.nv_count > 0) section(buf, "gpu", [&](Section& s) { s.array("nv", r.gpu.nv, r.gpu.nv_count); });
    // This section depends only on the flag, so it can hold just "n", which is written even when
    // both arrays are empty.
    if (r.disp.flag)
        section(buf, "disp", [&](Section& s) {
            s.array("edid", r.disp.edid, r.disp.edid_count);
            s.array("mdl", r.disp.mdl, r.disp.mdl_count);
            s.number("n", r.disp.edid_count);
        });
    const auto& in = r.inst;
    if (in.sqm[0] || in.sus[0] || in.hwprof[0] || in.prodid[0] || in.itime[0])
        section(buf, "inst", [&](Section& s) {
            s.text("sqm", in.sqm);
            s.text("sus", in.sus);
            s.text("hwprof", in.hwprof);
            s.text("prodid", in.prodid);
            s.text("itime", in.itime);
        });
    // Only a present or absent TPM sets queried; a failed query leaves the section out and appears
    // only under err.
    if (r.tpm.queried)
        section(buf, "tpm", [&](Section& s) {
            s.boolean("present", r.tpm.present != 0);
            s.text("ver", r.tpm.ver);
        });
    const auto& ds = r.desc;
    if (ds.sys[0] || ds.board[0] || ds.bios[0] || ds.cpu[0] || ds.gpu_count > 0 || ds.disk_count > 0 ||
        ds.mon_count > 0)
        section(buf, "desc", [&](Section& s) {
            s.text("sys", ds.sys);
            s.text("board", ds.board);
            s.text("bios", ds.bios);
            s.text("cpu", ds.cpu);
            char key[16];
            auto slots = [&](const char* stem, const DescriptionSlot* slot, int count) {
                for (int i = 0; i < count; ++i) {
                    fp_snprintf(key, sizeof key, "%s%d", stem, i);
                    s.text(key, slot[i]);
                }
            };
            slots("gpu", ds.gpu, ds.gpu_count);
            slots("disk", ds.disk, ds.disk_count);
            slots("mon", ds.mon, ds.mon_count);
        });
    if (r.err.count > 0)
        section(buf, "err", [&](Section& s) {
            for (int i = 0; i < r.err.count; ++i)
                s.text(r.err.entries[i].name, r.err.entries[i].reason);
        });
    json_buf_appendf(buf, "}");
    return buf.ok ? static_cast<std::uint32_t>(buf.length) : 0;
}

// Present and absent set queried with a version word (2 gives "v20", 1 gives "v12", anything else
// "na"); the other listed statuses add an error instead.
void fp2_collect_tpm(Source& source, Fp2Record& r) {
    const Tpm tpm = source.tpm();
    switch (tpm.status) {
    case Tpm::kNoService: fp2_note_error(r, "tpm", "no_tbs"); return;
    case Tpm::kNoApi: fp2_note_error(r, "tpm", "no_api"); return;
    case Tpm::kPresent:
        r.tpm.queried = 1;
        r.tpm.present = 1;
        std::strcpy(r.tpm.ver, tpm.version == 2 ? "v20" : tpm.version == 1 ? "v12" : "na");
        return;
    case Tpm::kNotFound:
        r.tpm.queried = 1;
        r.tpm.present = 0;
        std::strcpy(r.tpm.ver, "none");
        return;
    case Tpm::kFailed: {
        char reason[16];
        // The result becomes eight hex digits, e.g. 0x1f gives "tbs_0000001f", which fits the
        // buffer and is already lower case.
        fp_snprintf(reason, sizeof reason, "tbs_%08x", tpm.result);
        fp2_note_error(r, "tpm", reason);
        return;
    }
    }
}

std::uint32_t collect2(Source& source, Fp2Record& record, char* json, std::size_t json_cap, char* raw,
                       std::size_t raw_cap) {
    const std::uint64_t start = source.tick_ms();
    // Zeroing first makes every count 0 and every string empty, which the probes and writers use
    // to tell found values from missing ones.
    std::memset(&record, 0, sizeof record);
    char clock[24];
    fp_snprintf(clock, sizeof clock, "%llu", static_cast<unsigned long long>(source.clock_ms()));
    // Added before any probe, so they lead the raw object as the bare numbers "v":1 and "ts".
    fp2_add_raw_plain(&record.raw, "#v", "1");
    fp2_add_raw_plain(&record.raw, "#ts", clock);

    fp2_collect_smbios(source, record);
    fp2_collect_disks(source, record);
    fp2_collect_net(source, record);
    fp2_collect_nvml(source, record);
    fp2_collect_gpu_pci(source, record);
    fp2_collect_edid(source, record);
    fp2_collect_install_ids(source, record);
    fp2_collect_tpm(source, record);
    // The integrity probes have no content here: their step adds nothing.

    const std::uint64_t took = source.tick_ms() - start;
    record.ms = static_cast<int>(std::min<std::uint64_t>(took, 1000));
    // A raw table that does not fit leaves raw as an empty string instead of a partial object.
    if (raw && raw_cap > 0 && fp2_write_raw_table(record.raw, raw, raw_cap) == 0) raw[0] = '\0';
    if (!json) return 0;
    return fp2_write_json(record, json, json_cap);
}

} // namespace bm::fp

#pragma once
// The two collectors behind the C entry points, over any source, and the
// working record of collector 2 with its writers.

#include "platform/source.hpp"
#include "shared.hpp"

#include <cstddef>
#include <cstdint>

namespace bm::fp {

// Collector 1 into the caller's buffers; the result of brmr_fp_collect.
int collect1(Source& source, char* values, std::size_t values_size, char* reasons, std::size_t reasons_size);

using HashSlot = char[kHashSize];
using WordSlot = char[8];
using DescriptionSlot = char[kDescriptionSize];

struct Fp2Error {
    char name[24];
    char reason[32];
};
struct Fp2RawEntry {
    char key[20];
    char value[160];
};
constexpr int kFp2MaxErrors = 24;
constexpr int kFp2MaxRaw = 96;
struct Fp2RawTable {
    int count;
    Fp2RawEntry entries[kFp2MaxRaw];
};

struct Fp2Record {
    int ms;
    struct {
        HashSlot uuid, uuid_fw2;
        WordSlot uuid_agree, serial_agree, board_agree, model_reg;
        HashSlot dimm[16];
        int dimm_count;
        HashSlot dimm_all, chassis, bios, cpu_id, acpi_oem;
    } smbios;
    struct {
        HashSlot ser_prop[16];
        int ser_prop_count;
        HashSlot ser_devid[16];
        int ser_devid_count;
        WordSlot agree;
        HashSlot guid, part;
    } disk;
    struct {
        int override_count;
        int override_flag;
        HashSlot bt;
    } net;
    struct {
        HashSlot nv[8];
        int nv_count;
    } gpu;
    struct {
        HashSlot edid[8];
        int edid_count;
        int flag;
        HashSlot mdl[8];
        int mdl_count;
    } disp;
    struct {
        HashSlot sqm, sus, hwprof, prodid, itime;
    } inst;
    struct {
        int queried, present;
        WordSlot ver;
    } tpm;
    struct {
        DescriptionSlot sys, board, bios, cpu;
        DescriptionSlot gpu[4];
        int gpu_count;
        DescriptionSlot disk[8];
        int disk_count;
        DescriptionSlot mon[4];
        int mon_count;
    } desc;
    struct {
        Fp2Error entries[kFp2MaxErrors];
        int count;
    } err;
    Fp2RawTable raw;
};

// Collector 2 into `record` (cleared first) and the caller's buffers; the
// result of brmr_fp2_collect.
std::uint32_t collect2(Source& source, Fp2Record& record, char* json, std::size_t json_cap, char* raw,
                       std::size_t raw_cap);

int fp2_hash_value(const char* name, const char* value, char* out);
void fp2_note_error(Fp2Record& record, const char* name, const char* reason);
// Key "name.index"; `fp2_add_raw_plain` stores the key as given.
void fp2_add_raw_entry(Fp2RawTable* table, const char* name, int index, const char* value);
void fp2_add_raw_plain(Fp2RawTable* table, const char* key, const char* value);
std::uint32_t fp2_write_json(const Fp2Record& record, char* out, std::size_t capacity);
std::uint32_t fp2_write_raw_table(const Fp2RawTable& table, char* out, std::size_t capacity);

// The probes, in the order collector 2 runs them.
void fp2_collect_smbios(Source& source, Fp2Record& record);
void fp2_collect_disks(Source& source, Fp2Record& record);
void fp2_collect_net(Source& source, Fp2Record& record);
void fp2_collect_nvml(Source& source, Fp2Record& record);
void fp2_collect_gpu_pci(Source& source, Fp2Record& record);
void fp2_collect_edid(Source& source, Fp2Record& record);
void fp2_collect_install_ids(Source& source, Fp2Record& record);
void fp2_collect_tpm(Source& source, Fp2Record& record);

// Shared by the probes of both collectors.
// Drives 0 to 15 that open; a drive past the list's end fails to open as
// absent, or with the listing's error. `last_error` keeps the last failure
// other than "no such drive" (the visitor may set it too).
struct DriveWalk {
    int opened = 0;
    unsigned long last_error = 0;
};
template <class Visit> DriveWalk for_each_opened_drive(const DriveList& list, Visit&& visit) {
    DriveWalk walk;
    for (std::size_t n = 0; n < 16; ++n) {
        Drive absent;
        absent.open_error = list.error ? list.error : winerr::kFileNotFound;
        const Drive& drive = n < list.drives.size() ? list.drives[n] : absent;
        if (drive.open_error) {
            if (drive.open_error != winerr::kFileNotFound && drive.open_error != winerr::kPathNotFound)
                walk.last_error = drive.open_error;
            continue;
        }
        ++walk.opened;
        visit(drive, walk);
    }
    return walk;
}
constexpr const char kPciPrefix[] = "PCI\\VEN_";
bool is_pci_display_id(const char* id);
// The 48-byte processor brand from CPUID, NUL-terminated; false when the
// processor has no brand leaves.
bool cpu_brand(Source& source, char* brand /* 49 bytes */);

} // namespace bm::fp

// Collector 2: the probes over a source whose answers each test sets, the
// error list, the raw table and the two writers.

#include "builders.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>

namespace bm::fp {
namespace {

using test::EdidBuilder;
using test::FakeSource;
using test::hash2;
using test::SmbiosBuilder;
using Json = nlohmann::ordered_json;

// Holds the length collect2 returned, the JSON text, the raw table text and the record collect2
// filled. The record is kept so tests can read fields the JSON caps, such as net.override_count.
struct Output {
    std::uint32_t length = 0;
    std::string json, raw;
    std::unique_ptr<Fp2Record> record = std::make_unique<Fp2Record>();
    Json doc() const { return Json::parse(json); }
};

// Uses the same 'X' padding and guard NUL as the collector 1 tests. A raw_cap of 0 passes a null
// raw buffer, so the raw text is only produced when a test asks for a capacity.
Output run(FakeSource& source, std::size_t json_cap = 16384, std::size_t raw_cap = 0) {
    Output out;
    std::vector<char> json(json_cap + 2, 'X'), raw(raw_cap + 2, 'X');
    json.back() = raw.back() = '\0';
    out.length = collect2(source, *out.record, json.data(), json_cap, raw_cap ? raw.data() : nullptr, raw_cap);
    out.json = json.data();
    out.raw = raw_cap ? raw.data() : "";
    return out;
}

// Returns the keys in text order, so key lists compare order as well as membership.
std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> out;
    for (const auto& [k, _] : object.items())
        out.push_back(k);
    return out;
}

TEST(Collector2, AFullyReadableMachine) {
    FakeSource source;
    const Output out = run(source);
    // The returned length is the text length without its terminator.
    ASSERT_EQ(out.length, out.json.size());
    const Json doc = out.doc();
    EXPECT_EQ(keys(doc), (std::vector<std::string>{"v", "ms", "smbios", "disk", "net", "gpu", "disp", "inst", "tpm",
                                                   "desc", "err"}));
    const Json& sm = doc["smbios"];
    EXPECT_EQ(keys(sm),
              (std::vector<std::string>{"uuid", "uuid_fw2", "uuid_agree", "serial_agree", "board_agree", "model_reg",
                                        "dimm", "dimm_all", "chassis", "bios", "cpu_id", "acpi_oem"}));
    EXPECT_EQ(sm["uuid"], hash2("smbios_uuid", "101112131415161718191a1b1c1d1e1f"));
    // With the second read of the default source matching the first, uuid_fw2 carries the same
    // hash as uuid.
    EXPECT_EQ(sm["uuid"], sm["uuid_fw2"]);
    EXPECT_EQ(sm["uuid_agree"], "same");
    EXPECT_EQ(sm["serial_agree"], "same");
    EXPECT_EQ(sm["model_reg"], "same");
    EXPECT_EQ(sm["dimm"], Json::array({hash2("dimm", "M1SERIAL|PART-A"), hash2("dimm", "M2SERIAL|PART-A")}));
    // dimm_all hashes each "serial|part" followed by ';', including after the last module.
    EXPECT_EQ(sm["dimm_all"], hash2("dimm_all", "M1SERIAL|PART-A;M2SERIAL|PART-A;"));
    EXPECT_EQ(sm["chassis"], hash2("chassis", "CH-7"));
    EXPECT_EQ(sm["bios"], hash2("bios", "BIOSCO|1.2.3|01/02/2024"));
    EXPECT_EQ(sm["cpu_id"], hash2("cpu_id", "0102030405060708|"));
    EXPECT_EQ(sm["acpi_oem"], hash2("acpi_oem", "OEMID1|TABLEID1|00000000|00000000|00000000|0"));
    // ser_devid hashes the identifier text as read, with its inner runs of blanks kept and a ';'
    // after each drive.
    EXPECT_EQ(doc["disk"], (Json{{"ser_prop", {hash2("disk_prop", "WD-123")}},
                                 {"ser_devid", {hash2("disk_devid", "ATA     Disk One  WD-123;")}},
                                 {"agree", "same"}}));
    EXPECT_EQ(doc["net"], (Json{{"ovr", 0}, {"bt", hash2("bt", "001a7dda7113")}}));
    EXPECT_EQ(doc["gpu"], (Json{{"nv", {hash2("nv_uuid", "GPU-1234abcd")}}}));
    EXPECT_EQ(doc["disp"]["edid"], Json::array({hash2("edid", "DEL|a0b1|00003039||12|30")}));
    EXPECT_EQ(doc["disp"]["mdl"], Json::array({hash2("edid_model", "10ac|a0b1|30")}));
    EXPECT_EQ(doc["disp"]["n"], 1);
    EXPECT_EQ(doc["inst"]["itime"], hash2("itime", "133340000000000000"));
    EXPECT_EQ(doc["tpm"], (Json{{"present", true}, {"ver", "v20"}}));
    EXPECT_EQ(doc["desc"], (Json{{"sys", "Model 7080"},
                                 {"board", "0XYZ12"},
                                 {"bios", "BIOSCO|1.2.3|01/02/2024"},
                                 {"cpu", "Intel(R) Core(TM) i7 CPU"},
                                 {"gpu0", "NVIDIA GeForce RTX 3070"},
                                 {"disk0", "ATA Disk One"},
                                 {"mon0", "DEL a0b1"}}));
    // The whole-disk volume of the default source is the only error here.
    EXPECT_EQ(doc["err"], (Json{{"part", "part_1168"}, {"guid", "layout_1168"}}));
}

TEST(Collector2, JsonCapacityRows) {
    FakeSource source;
    // length is the JSON text length for the default source, the baseline for the capacities
    // below.
    const std::size_t length = run(source).json.size();
    struct Row {
        std::size_t cap;
        bool written;
    };
    // A capacity of length + 1 is the least that fits the text plus its NUL. At exactly length,
    // collect2 returns 0. At 0 the first byte keeps its 'X'.
    for (const Row row : {Row{length + 1, true}, Row{length, false}, Row{length + 2, true}, Row{0, false}}) {
        const Output out = run(source, row.cap);
        EXPECT_EQ(out.length, row.written ? length : 0u) << row.cap;
        if (row.cap == 0) {
            EXPECT_EQ(out.json[0], 'X') << "a capacity of 0 writes nothing";
        } else {
            EXPECT_LT(out.json.size(), row.cap);
        }
    }
}

TEST(Collector2, AMachineWhereEveryProbeFails) {
    FakeSource source;
    // Each assignment makes one probe fail, so the error list names every probe in the order
    // collect2 runs them.
    source.smbios = {5, {}};
    source.strings = {};
    source.drive_list = {5, {}};
    source.volume.error = 5;
    source.nets.adapters.clear();
    source.bt.status = Bluetooth::kNoRadio;
    source.nv.status = Nvml::kNoLibrary;
    source.gpus.clear();
    source.disp.edids.clear();
    source.tpm_answer = {Tpm::kFailed, 0, 0x80284001};
    source.ids = {};
    source.ids.install_date.key = source.ids.install_time.key = false;
    source.set_cpu("GenuineIntel", 1, "");
    const Json doc = run(source).doc();
    // Sections with nothing to report (smbios, gpu, inst, tpm, desc) are left out entirely. disk,
    // net and disp stay with their defaults "na", 0 and 0.
    EXPECT_EQ(keys(doc), (std::vector<std::string>{"v", "ms", "disk", "net", "disp", "err"}));
    EXPECT_EQ(doc["disk"], (Json{{"agree", "na"}}));
    EXPECT_EQ(doc["net"], (Json{{"ovr", 0}}));
    EXPECT_EQ(doc["disp"], (Json{{"n", 0}}));
    EXPECT_EQ(doc["err"], (Json{{"smbios", "no_table"},
                                {"disk", "open_5"},
                                {"part", "vol_5"},
                                {"net_ovr", "no_adapters"},
                                {"bt", "no_radio"},
                                {"gpu_nv", "no_nvml"},
                                {"gpu_pci", "none"},
                                {"sqm", "no_value"},
                                {"sus", "no_value"},
                                {"hwprof", "no_value"},
                                {"prodid", "no_value"},
                                {"itime", "no_key"},
                                {"tpm", "tbs_80284001"}}));
}

// A table the system refuses to this user: "no_table" as for any unread
// table, nothing of its identifiers, modules or agreement, and the BIOS text
// from the strings the system still shows, as the table would give it.
TEST(Collector2, ARefusedTableKeepsTheBiosTheSystemShows) {
    // The readable run supplies the expected BIOS hash, error entries and description.
    FakeSource readable;
    const Json whole = run(readable).doc();
    FakeSource refused;
    refused.smbios = {5, {}};
    const Json doc = run(refused).doc();
    EXPECT_EQ(doc["smbios"], (Json{{"bios", whole["smbios"]["bios"]}}));
    // "no_table" comes first, then the errors the readable run also had, in their order.
    Json errors = {{"smbios", "no_table"}};
    errors.update(whole["err"]);
    EXPECT_EQ(doc["err"], errors);
    EXPECT_EQ(doc["desc"]["sys"], "Model 7080");
    EXPECT_EQ(doc["desc"]["bios"], whole["desc"]["bios"]);
}

TEST(Collector2, MillisecondsAreCappedAt1000) {
    FakeSource source;
    // Each tick the fake source reports advances by 2500, which is over the cap, so ms is written
    // as 1000.
    source.tick_step = 2500;
    EXPECT_EQ(run(source).doc()["ms"], 1000);
}

TEST(Collector2, SecondReadAndAgreementWords) {
    FakeSource source;
    // The second table read fails with 2, so there is nothing to compare: both agreements are "na"
    // and uuid_fw2 is left out.
    source.smbios_second = {2, {}};
    Json sm = run(source).doc()["smbios"];
    EXPECT_EQ(sm["uuid_agree"], "na");
    EXPECT_EQ(sm["serial_agree"], "na");
    EXPECT_FALSE(sm.contains("uuid_fw2"));

    FakeSource differ;
    // The second table differs from the first in its UUID and system serial but keeps the board
    // serial, giving "diff", "diff" and "same".
    differ.smbios_second.bytes =
        SmbiosBuilder().system(test::uuid_bytes(0x40), "Model 7080", "OTHER").board("B", "P", "BRD-42").end().raw();
    // A model name differing only in case and surrounding blanks still matches. The empty second
    // name is skipped rather than compared.
    differ.models = {"  model 7080\t", ""};
    sm = run(differ).doc()["smbios"];
    EXPECT_EQ(sm["uuid_agree"], "diff");
    EXPECT_EQ(sm["serial_agree"], "diff");
    EXPECT_EQ(sm["board_agree"], "same");
    EXPECT_EQ(sm["model_reg"], "same") << "case and blanks ignored; a missing board name is not compared";

    FakeSource placeholder;
    std::array<std::uint8_t, 16> ones;
    ones.fill(0xFF);
    // Both the all-0xFF UUID and the serial "To Be Filled By O.E.M." are rejected. The uuid is
    // omitted, the agreements fall back to "na", and the raw table leaves the serial out.
    placeholder.smbios.bytes =
        SmbiosBuilder().system(ones, "P", "To Be Filled By O.E.M.").board("B", "P", "S1").end().raw();
    const Output out = run(placeholder, 16384, 4096);
    EXPECT_FALSE(out.doc()["smbios"].contains("uuid"));
    EXPECT_EQ(out.doc()["smbios"]["uuid_agree"], "na");
    EXPECT_EQ(out.doc()["smbios"]["serial_agree"], "na");
    EXPECT_EQ(out.doc()["err"]["smbios_uuid"], "placeholder");
    EXPECT_FALSE(Json::parse(out.raw).contains("system_serial"));
}

TEST(Collector2, TwelveModulesOfSixtyCharacters) {
    FakeSource source;
    SmbiosBuilder b;
    b.system(test::uuid_bytes(1), "P", "S");
    // Twelve modules of 60 characters each are added, but only the first eleven are kept, in the
    // hashed list, in dimm_all and in the raw table (dimm.0 to dimm.10).
    for (int i = 0; i < 12; ++i) {
        char serial[8];
        std::snprintf(serial, sizeof serial, "SER%02d", i);
        b.memory(4096, serial, std::string(54, 'P')); // "SERnn|PPP..." is 60 characters
    }
    source.smbios.bytes = b.end().raw();
    const Output out = run(source, 16384, 32768);
    const Json doc = out.doc();
    EXPECT_EQ(doc["smbios"]["dimm"].size(), 11u);
    std::string joined;
    for (int i = 0; i < 11; ++i)
        joined += "SER" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "|" + std::string(54, 'P') + ";";
    EXPECT_EQ(doc["smbios"]["dimm_all"], hash2("dimm_all", joined));
    const Json raw = Json::parse(out.raw);
    EXPECT_TRUE(raw.contains("dimm.10"));
    EXPECT_FALSE(raw.contains("dimm.11"));
}

TEST(Collector2, DisksSkipAgreeAndDescribe) {
    FakeSource source;
    // The USB drive is skipped, so ser_prop holds two hashes. "S3Z-1NB 0K" agrees with "S3Z1NB0K"
    // in the identifier once separators are ignored. Disk Three's serial ZZ9 is not in its
    // identifier, so agree is "diff".
    source.drive_list.drives = {
        {0,
         {0, test::property_page(kBusUsb, "SanDisk", "Cruzer", "U1")},
         {0, encode_device_id_page({{2, 1, 0, {'U', '1'}}})}},
        test::sata_drive("ATA", "Disk Two", "S3Z-1NB 0K", "ATA     Disk Two  S3Z1NB0K"),
        test::sata_drive("ATA", "Disk Three", "ZZ9", "ATA     Disk Three  OTHER"),
    };
    const Json doc = run(source).doc();
    EXPECT_EQ(doc["disk"]["ser_prop"].size(), 2u);
    EXPECT_EQ(doc["disk"]["agree"], "diff") << "the third drive's serial is not in its identifier";
    // The description numbers drives after skipping, so the first fixed drive becomes disk0.
    EXPECT_EQ(doc["desc"]["disk0"], "ATA Disk Two");
    EXPECT_FALSE(doc["desc"].contains("disk2"));

    // With Disk Three removed, the remaining fixed drive agrees.
    source.drive_list.drives.pop_back();
    EXPECT_EQ(run(source).doc()["disk"]["agree"], "same") << "separators do not matter";
}

TEST(Collector2, SystemVolumeOnGptAndMbr) {
    // The partition table is read through the source's reader; a fixed MBR.
    std::vector<std::uint8_t> disk(2 * 512, 0);
    // The four bytes at offset 440 hold the MBR disk signature, little-endian, hashed below as
    // "12345678".
    disk[440] = 0x78;
    disk[441] = 0x56;
    disk[442] = 0x34;
    disk[443] = 0x12;
    // The first partition entry begins at 446; offset 4 within it is the type byte.
    disk[446 + 4] = 0x83;
    disk[446 + 8] = 0x00;
    // The start LBA at entry offset 8 is little-endian: 0x00 then 0x08 gives 0x0800 = 2048.
    disk[446 + 9] = 0x08;  // start 2048
    // Byte 13 is the second byte of the sector count at offset 12: 0x1000 = 4096 sectors.
    disk[446 + 13] = 0x10; // 4096 sectors
    // 0x55 0xAA in the last two bytes of the sector mark the MBR as valid.
    disk[510] = 0x55;
    disk[511] = 0xAA;
    FakeSource source;
    source.volume.is_partition = true;
    // The volume's start LBA equals the entry's start, so the entry describes the system volume.
    source.volume.start_lba = 2048;
    // The reader clamps both ends to the fake disk, so a read past its end returns fewer bytes
    // rather than failing.
    source.volume.read = [disk](std::uint64_t offset, std::uint32_t length, std::vector<std::uint8_t>& out) {
        out.assign(disk.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(offset, disk.size())),
                   disk.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(offset + length, disk.size())));
        return std::uint32_t{0};
    };
    const Json doc = run(source).doc();
    // The offset and length are given in bytes: 2048 × 512 = 1048576 and 4096 × 512 = 2097152.
    EXPECT_EQ(doc["disk"]["part"], hash2("mbr_part", "mbr|1048576|2097152"));
    EXPECT_EQ(doc["disk"]["guid"], hash2("mbr_sig", "12345678"));
    EXPECT_FALSE(doc.contains("err"));

    FakeSource denied;
    denied.volume.is_partition = true;
    // Failing to open the disk with 5 yields both a partition error and a signature error carrying
    // that code.
    denied.volume.disk_error = 5;
    const Json e = run(denied).doc()["err"];
    EXPECT_EQ(e["part"], "part_5");
    EXPECT_EQ(e["guid"], "disk_5");
    FakeSource spanned;
    // A volume spread over more than one disk gives "part_50" and no signature error.
    spanned.volume.single_disk = false;
    EXPECT_EQ(run(spanned).doc()["err"], (Json{{"part", "part_50"}}));
}

TEST(Collector2, NetworkRawMacsAndOverrides) {
    FakeSource source;
    source.nets.adapters.clear();
    source.nets.adapters.push_back(test::ethernet({0x02, 0, 0, 0, 0, 1}, "Hyper-V Virtual Ethernet Adapter"));
    source.nets.adapters.push_back(test::ethernet({0x00, 0x1a, 0, 0, 0, 2}, "Intel Bluetooth PAN"));
    // Twenty NICs carry an override address, and the first of them has only eleven digits. The WAN
    // Miniport adapter inserted at the front also has one. 19 are counted, so both the short
    // address and the WAN Miniport's override are left out.
    for (int i = 0; i < 20; ++i) {
        auto a = test::ethernet({0x00, 0x10, 0, 0, 0, static_cast<std::uint8_t>(i + 3)}, "Intel NIC");
        a.network_address = i == 0 ? "00112233445" : "001122334455";
        source.nets.adapters.push_back(a);
    }
    auto wan = test::ethernet({0x00, 0x10, 0, 0, 1, 0}, "WAN Miniport (IP)");
    wan.network_address = "001122334455";
    source.nets.adapters.insert(source.nets.adapters.begin(), wan);
    const Output out = run(source, 16384, 8192);
    EXPECT_EQ(out.doc()["net"]["ovr"], 16) << "19 overrides, written at most 16";
    EXPECT_EQ(out.record->net.override_count, 19);
    const Json raw = Json::parse(out.raw);
    // The raw list keeps adapters in order, WAN Miniport included. Flags follow the address: L for
    // locally administered and V for virtual. Only eight entries (mac.0 to mac.7) are written.
    EXPECT_EQ(raw["mac.0"], "001000000100");
    EXPECT_EQ(raw["mac.1"], "020000000001|L|V");
    EXPECT_EQ(raw["mac.2"], "001a00000002|V");
    EXPECT_TRUE(raw.contains("mac.7"));
    EXPECT_FALSE(raw.contains("mac.8"));
}

TEST(Collector2, DisplaysModelsAndMonitors) {
    FakeSource source;
    // Two copies of a model with serial 0 and two of a model with serial 777 give one hashed
    // identifier but two hashed models. The 100- and 600-byte zero blocks add nothing. The
    // serial-less model is reported as "edid_noserial": "some".
    const auto same_model = EdidBuilder{"GSM", 0x5B7F, 0, "", 1, 33}.bytes();
    const auto with_serial = EdidBuilder{"DEL", 0xA0B1, 777, "", 12, 30}.bytes();
    source.disp.edids = {same_model, same_model, with_serial, with_serial, test::Bytes(100, 0), test::Bytes(600, 0)};
    const Json doc = run(source).doc();
    EXPECT_EQ(doc["disp"]["edid"].size(), 1u);
    EXPECT_EQ(doc["disp"]["mdl"].size(), 2u);
    EXPECT_EQ(doc["disp"]["n"], 1);
    EXPECT_EQ(doc["err"]["edid_noserial"], "some");
    // Monitors are described once per model in the order first seen, so the repeats add no mon2.
    EXPECT_EQ(doc["desc"]["mon0"], "GSM 5b7f");
    EXPECT_EQ(doc["desc"]["mon1"], "DEL a0b1");
    EXPECT_FALSE(doc["desc"].contains("mon2"));

    FakeSource none;
    // When the display source fails with 2, the disp section is dropped and the error reads
    // "no_key".
    none.disp.error = 2;
    const Json d = run(none).doc();
    EXPECT_FALSE(d.contains("disp"));
    EXPECT_EQ(d["err"]["edid"], "no_key");
}

TEST(Collector2, TpmWords) {
    struct Row {
        Tpm tpm;
        const char* section; // nullptr: no "tpm" section
        const char* error;
    };
    // A present TPM reports its version as v20, v12 or "na". An absent TPM still gets a section
    // with present false. A failed query or a missing service leaves the section out and records
    // an error, the failure code written in hex.
    const Row rows[] = {
        {{Tpm::kPresent, 2, 0}, R"({"present":true,"ver":"v20"})", nullptr},
        {{Tpm::kPresent, 1, 0}, R"({"present":true,"ver":"v12"})", nullptr},
        {{Tpm::kPresent, 0, 0}, R"({"present":true,"ver":"na"})", nullptr},
        {{Tpm::kNotFound, 0, 0}, R"({"present":false,"ver":"none"})", nullptr},
        {{Tpm::kFailed, 0, 0x80284001}, nullptr, "tbs_80284001"},
        {{Tpm::kNoService, 0, 0}, nullptr, "no_tbs"},
    };
    for (const Row& row : rows) {
        FakeSource source;
        source.tpm_answer = row.tpm;
        const Json doc = run(source).doc();
        if (row.section) {
            EXPECT_EQ(doc["tpm"], Json::parse(row.section));
        } else {
            EXPECT_FALSE(doc.contains("tpm"));
        }
        if (row.error) {
            EXPECT_EQ(doc["err"]["tpm"], row.error);
        }
    }
}

TEST(Collector2, FadtSizesAndReadFailures) {
    struct Row {
        RawRead facp;
        const char* error; // nullptr: hashed
    };
    // The FACP is hashed only when it is at least 36 bytes (the ACPI table header) and under 4096.
    // Other sizes, and a read failing with 2, give "no_facp". A read failing with 5 gives
    // "read_failed".
    const Row rows[] = {
        {{0, test::Bytes(35, 0)}, "no_facp"},
        {{0, test::Bytes(36, 0)}, nullptr},
        {{0, test::Bytes(4095, 0)}, nullptr},
        {{0, test::Bytes(4096, 0)}, "no_facp"},
        {{2, {}}, "no_facp"},
        {{5, {}}, "read_failed"},
    };
    for (const Row& row : rows) {
        FakeSource source;
        source.facp = row.facp;
        const Json doc = run(source).doc();
        if (row.error) {
            EXPECT_EQ(doc["err"]["acpi_oem"], row.error) << row.facp.bytes.size();
            EXPECT_FALSE(doc["smbios"].contains("acpi_oem"));
        } else {
            EXPECT_TRUE(doc["smbios"].contains("acpi_oem")) << row.facp.bytes.size();
        }
    }
}

TEST(Collector2, ProductNamesWithQuotesBecomeUnderscores) {
    FakeSource source;
    // Double quotes and the backslash in the product name each become '_' in the description.
    source.smbios.bytes = SmbiosBuilder().system(test::uuid_bytes(1), "Box \"Pro\" \\ 2", "S1").end().raw();
    EXPECT_EQ(run(source).doc()["desc"]["sys"], "Box _Pro_ _ 2");
}

TEST(ErrorList, TwentyFourEntriesRewrittenReasons) {
    auto r = std::make_unique<Fp2Record>();
    // The record is zeroed first, since the error list is expected to start with a count of 0.
    std::memset(r.get(), 0, sizeof *r);
    // Names are cut to 23 characters. Reasons are lower-cased, with each character other than a
    // letter or digit replaced by '_', and cut to 31 characters. Only the first 24 notes are kept,
    // so e2 to e23 fill the rest.
    fp2_note_error(*r, "a_name_longer_than_twenty_three", "Access Denied (5)");
    fp2_note_error(*r, "long", "0123456789012345678901234567890123456789");
    for (int i = 2; i < 30; ++i)
        fp2_note_error(*r, ("e" + std::to_string(i)).c_str(), "x");
    EXPECT_EQ(r->err.count, 24);
    EXPECT_STREQ(r->err.entries[0].name, "a_name_longer_than_twen");
    EXPECT_STREQ(r->err.entries[0].reason, "access_denied__5_");
    EXPECT_STREQ(r->err.entries[1].reason, "0123456789012345678901234567890");
    EXPECT_STREQ(r->err.entries[23].name, "e23");
}

TEST(RawTable, WrittenExactlyWhenItFits) {
    auto r = std::make_unique<Fp2Record>();
    std::memset(r.get(), 0, sizeof *r);
    // "#v" is written as "v" with its value unquoted. Quotes and backslashes in values are escaped
    // and the tab is dropped. The empty mac.1 is not written. Keys are cut to 19 characters and
    // values to 159.
    fp2_add_raw_plain(&r->raw, "#v", "1");
    fp2_add_raw_entry(&r->raw, "mac", 0, "say \"hi\"\tback\\slash");
    fp2_add_raw_entry(&r->raw, "mac", 1, "");
    fp2_add_raw_plain(&r->raw, "a_key_longer_than_nineteen", std::string(200, 'v').c_str());
    const std::string expected =
        R"({"v":1,"mac.0":"say \"hi\"back\\slash","a_key_longer_than_n":")" + std::string(159, 'v') + "\"}";
    char out[512];
    // The table is written, and its length returned, only when the capacity leaves room for the
    // NUL. Smaller capacities return 0.
    for (std::size_t cap : {expected.size() + 1, expected.size() + 2}) {
        EXPECT_EQ(fp2_write_raw_table(r->raw, out, cap), expected.size());
        EXPECT_EQ(std::string(out), expected);
    }
    for (std::size_t cap : {expected.size(), std::size_t{2}, std::size_t{1}})
        EXPECT_EQ(fp2_write_raw_table(r->raw, out, cap), 0u) << cap;
    std::memset(r.get(), 0, sizeof *r);
    // An empty table writes "{}" and returns 2.
    EXPECT_EQ(fp2_write_raw_table(r->raw, out, 3), 2u);
    EXPECT_STREQ(out, "{}");
    // Of 100 entries only 96 are kept.
    for (int i = 0; i < 100; ++i)
        fp2_add_raw_entry(&r->raw, "k", i, "v");
    EXPECT_EQ(r->raw.count, 96);
}

TEST(RawTable, TheEntryPointFillsItOnlyOnRequest) {
    FakeSource source;
    // A raw capacity of 2 cannot hold even "{}", so the raw text stays empty even though collect2
    // still filled the record's table.
    const Output tiny = run(source, 16384, 2);
    EXPECT_EQ(tiny.raw, "") << "a raw capacity of 2 gives the empty text";
    EXPECT_GT(tiny.record->raw.count, 2) << "the table is filled all the same";
    // The raw table holds the values as read, before hashing, such as the plain system serial and
    // CPU brand.
    const Json raw = Json::parse(run(source, 16384, 8192).raw);
    EXPECT_EQ(raw["v"], 1);
    EXPECT_EQ(raw["ts"], 1700000000123);
    EXPECT_EQ(raw["system_serial"], "SYS-SERIAL-1");
    EXPECT_EQ(raw["install_time"], "133340000000000000");
    EXPECT_EQ(raw["os_install"], "1690000000");
    EXPECT_EQ(raw["volume_serial"], "1a2b3c4d");
    EXPECT_EQ(raw["cpu_brand"], "Intel(R) Core(TM) i7 CPU");
    EXPECT_EQ(raw["gpu_pci.0"], "PCI\\VEN_10DE&DEV_2484&SUBSYS_146710DE");
}

} // namespace
} // namespace bm::fp

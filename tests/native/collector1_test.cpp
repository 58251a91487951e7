// Collector 1's values and reasons texts over a source whose answers each
// test sets.

#include "builders.hpp"
#include "firmware.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace bm::fp {
namespace {

using test::FakeSource;
using test::hash1;
using test::SmbiosBuilder;

struct Output {
    int result = 0;
    std::string values, reasons;
};

// The fake source answers every probe unless a test changes one of its members, so each test
// alters only the answers it is about. Each buffer gets two bytes beyond the capacity handed to
// collect1. All are filled with 'X' and the last is set to NUL, so a buffer collect1 never touched
// reads back as capacity + 1 'X's. For example, a capacity of 63 reads back as 64 'X's.
Output run(FakeSource& source, std::size_t values_size = 8192, std::size_t reasons_size = 4096) {
    std::vector<char> values(values_size + 2, 'X'), reasons(reasons_size + 2, 'X');
    values.back() = reasons.back() = '\0';
    Output out;
    out.result = collect1(source, values.data(), values_size, reasons.data(), reasons_size);
    // Read back as C strings, so each text ends at the first NUL collect1 wrote, or at the guard
    // NUL if it wrote none.
    out.values = values.data();
    out.reasons = reasons.data();
    return out;
}

// The default source gives a usable answer for every field, so the result is 1 and no field has a
// reason.
TEST(Collector1, AFullyReadableMachine) {
    FakeSource source;
    const Output out = run(source);
    ASSERT_EQ(out.result, 1);
    EXPECT_EQ(out.reasons, "{}");
    // ordered_json keeps the keys in the order they appear in the text, so the comparison below
    // checks the order collect1 writes them in, not just which keys are present.
    const auto v = nlohmann::ordered_json::parse(out.values);
    std::vector<std::string> keys;
    for (const auto& [k, _] : v.items())
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"smbios_uuid", "system_serial", "board_serial", "board_model",
                                              "disk_serials", "disk_skipped", "cpu", "gpu", "macs", "mac_local_admin",
                                              "mac_virtual", "volume_serial", "machine_guid", "os_install"}));
    // hash1 pairs a field name with the raw value the fake source supplies. The tests then match
    // collect1's hashing against the helper rather than against stored digests.
    EXPECT_EQ(v["smbios_uuid"], hash1("smbios_uuid", "101112131415161718191a1b1c1d1e1f"));
    EXPECT_EQ(v["system_serial"], hash1("system_serial", "SYS-SERIAL-1"));
    EXPECT_EQ(v["board_model"], hash1("board_model", "Boards Inc|0XYZ12"));
    EXPECT_EQ(v["disk_serials"], nlohmann::json::array({hash1("disk", "WD-123")}));
    // printf 'qzvm-hh1|cpu|GenuineIntel|000906ea|Intel(R) Core(TM) i7 CPU' | sha256sum | cut -c1-32
    EXPECT_EQ(v["cpu"], "d6a37860cfcdf3afc56a50f5e7461e09");
    EXPECT_EQ(v["gpu"], nlohmann::json::array({hash1("gpu", "PCI\\VEN_10DE&DEV_2484&SUBSYS_146710DE")}));
    EXPECT_EQ(v["macs"], nlohmann::json::array({hash1("mac", "001122334455")}));
    EXPECT_EQ(v["volume_serial"], hash1("volume_serial", "1a2b3c4d"));
    EXPECT_EQ(v["machine_guid"], hash1("machine_guid", "6b1c3f0a-1234-4cde-9abc-0123456789ab"));
    EXPECT_EQ(v["os_install"], hash1("os_install", "1690000000"));
    // Every value written is a hash, a count or an array, so any blank would come from the layout
    // itself.
    EXPECT_EQ(out.values.find(' '), std::string::npos) << "compact";
}

// need is the text length plus one for its terminator. A capacity of exactly need succeeds and one
// less fails. One more also succeeds, and 64 fails because the text is longer. In every row the
// text stays shorter than the capacity, so it is terminated inside the buffer.
TEST(Collector1, BufferCapacities) {
    FakeSource source;
    const Output whole = run(source);
    struct Row {
        std::size_t values, reasons;
        int result;
    };
    const std::size_t need = whole.values.size() + 1;
    for (const Row row : {Row{need, 16, 1}, Row{need - 1, 16, 0}, Row{need + 1, 16, 1}, Row{64, 16, 0}}) {
        const Output out = run(source, row.values, row.reasons);
        EXPECT_EQ(out.result, row.result) << row.values;
        EXPECT_LT(out.values.size(), row.values) << "always NUL-terminated inside the buffer";
    }
    // A values capacity of 63 or a reasons capacity of 15 sits one below the smallest sizes the
    // rows above accept (64 and 16). collect1 returns 0 and the values buffer keeps all row.values
    // + 1 of its 'X's.
    for (const Row row : {Row{63, 4096, 0}, Row{8192, 15, 0}}) {
        const Output out = run(source, row.values, row.reasons);
        EXPECT_EQ(out.result, 0);
        EXPECT_EQ(out.values, std::string(row.values + 1, 'X')) << "unusable arguments leave the buffers untouched";
    }
    char reasons[16];
    // A null values buffer fails even when a large capacity is given.
    EXPECT_EQ(collect1(source, nullptr, 8192, reasons, sizeof reasons), 0);
}

TEST(Collector1, SmbiosReasons) {
    struct Row {
        RawRead table;
        const char* uuid_reason;
        const char* board_reason;
    };
    // A UUID of sixteen 0xFF bytes counts as a placeholder rather than an identifier.
    std::array<std::uint8_t, 16> ones;
    ones.fill(0xFF);
    // Each row fixes what the table read returns: an error code of 5, an error code of 8, three
    // bytes that do not parse, a board structure with no system structure, a system structure with
    // the placeholder UUID and no board structure, and a table one byte over kSmbiosMaxSize. A
    // null board_reason means no board_serial reason is expected.
    const Row rows[] = {
        {RawRead{5, {}}, "no_smbios:5", "no_smbios:5"},
        {RawRead{8, {}}, "oom", "oom"},
        {RawRead{0, {1, 2, 3}}, "read_failed", "read_failed"},
        {RawRead{0, SmbiosBuilder().board("M", "P", "S").end().raw()}, "no_type1", nullptr},
        {RawRead{0, SmbiosBuilder().system(ones, "P", "S").end().raw()}, "placeholder", "no_type2"},
        {RawRead{0, test::Bytes(kSmbiosMaxSize + 1, 0)}, "no_smbios:0", "no_smbios:0"},
    };
    for (const Row& row : rows) {
        FakeSource source;
        source.smbios = row.table;
        const auto r = nlohmann::json::parse(run(source).reasons);
        // value(key, "") yields "" when the key is absent, so a row expecting no reason compares
        // against the empty string.
        EXPECT_EQ(r.value("smbios_uuid", ""), row.uuid_reason);
        EXPECT_EQ(r.value("board_serial", ""), row.board_reason ? row.board_reason : "");
    }
}

// A table the system refuses to this user: the identifiers carry the
// refusal, and the board's maker and product, which the system still shows
// apart from the table, give the same model as the table would.
TEST(Collector1, ARefusedTableKeepsTheBoardModelTheSystemShows) {
    // The readable run gives the board_model that the refused run must reproduce.
    FakeSource readable;
    const auto whole = nlohmann::json::parse(run(readable).values);
    FakeSource refused;
    refused.smbios = {5, {}};
    const Output out = run(refused);
    const auto v = nlohmann::json::parse(out.values);
    const auto r = nlohmann::json::parse(out.reasons);
    EXPECT_EQ(v["board_model"], whole["board_model"]);
    // Only the three identifiers taken from the table get a reason. board_model has none because
    // it still has a value.
    EXPECT_EQ(r,
              (nlohmann::json{
                  {"smbios_uuid", "no_smbios:5"}, {"system_serial", "no_smbios:5"}, {"board_serial", "no_smbios:5"}}));

    // Without the strings the system shows apart from the table, board_model has nothing left to
    // build from and takes the same refusal reason.
    refused.strings = {};
    EXPECT_EQ(nlohmann::json::parse(run(refused).reasons)["board_model"], "no_smbios:5");
}

TEST(Collector1, PlaceholderAndEmptyCandidates) {
    FakeSource source;
    // The system serial "  n/a." is still a placeholder despite its surrounding blanks and dot.
    // The board serial of eight identical letters is one too. Empty maker and product strings give
    // board_model the reason "empty".
    source.smbios.bytes =
        SmbiosBuilder().system(test::uuid_bytes(1), "P", "  n/a.").board("", "", "AAAAAAAA").end().raw();
    // An install date of 123456789 is treated as a placeholder, while the default 1690000000 is
    // hashed.
    source.ids.install_date.value = 123456789;
    const auto r = nlohmann::json::parse(run(source).reasons);
    EXPECT_EQ(r["system_serial"], "placeholder");
    EXPECT_EQ(r["board_serial"], "placeholder");
    EXPECT_EQ(r["board_model"], "empty") << "both strings missing";
    EXPECT_EQ(r["os_install"], "placeholder");

    FakeSource three;
    three.smbios.bytes = SmbiosBuilder().system(test::uuid_bytes(1), "P", "ABC").end().raw();
    const auto v = nlohmann::json::parse(run(three).values);
    EXPECT_EQ(v["system_serial"], hash1("system_serial", "ABC")) << "three letters are a serial";
}

TEST(Collector1, DrivesAreClassedNormalisedAndCounted) {
    FakeSource source;
    // The padded lower-case "  wd-123. " and the later "WD-123" normalise to the same serial and
    // are hashed once. The USB, virtual SCSI and ATAPI drives are counted under usb, virtual and
    // other. "Not Specified" is neither hashed nor counted as skipped.
    source.drive_list.drives = {
        test::sata_drive("ATA", "Disk", "  wd-123. "),
        {0, {0, test::property_page(kBusUsb, "SanDisk", "Cruzer", "U1")}, {}},
        {0, {0, test::property_page(kBusScsi, "MSFT", "Virtual Disk", "V1")}, {}},
        test::sata_drive("ATA", "Disk", "WD-123"),
        test::sata_drive("ATA", "Disk", "Not Specified"),
        {0, {0, test::property_page(kBusAtapi, "", "", "X")}, {}},
    };
    const auto v = nlohmann::json::parse(run(source).values);
    EXPECT_EQ(v["disk_serials"], nlohmann::json::array({hash1("disk", "WD-123")}));
    EXPECT_EQ(v["disk_skipped"], (nlohmann::json{{"usb", 1}, {"iscsi", 0}, {"virtual", 1}, {"other", 1}}));
}

TEST(Collector1, DriveReasons) {
    // Reasons for the disk list: a drive that fails to open with 5, an empty drive list (code 0),
    // a drive whose serial is blank, and a list that cannot be read at all (5).
    FakeSource denied;
    denied.drive_list.drives = {Drive{5, {}, {}}};
    EXPECT_EQ(nlohmann::json::parse(run(denied).reasons)["disk_serials"], "cannot_open:5");
    FakeSource none;
    none.drive_list.drives.clear();
    EXPECT_EQ(nlohmann::json::parse(run(none).reasons)["disk_serials"], "cannot_open:0");
    FakeSource no_serial;
    no_serial.drive_list.drives = {test::sata_drive("ATA", "Disk", "")};
    EXPECT_EQ(nlohmann::json::parse(run(no_serial).reasons)["disk_serials"], "no_serial");
    FakeSource unreadable_list;
    unreadable_list.drive_list = {5, {}};
    EXPECT_EQ(nlohmann::json::parse(run(unreadable_list).reasons)["disk_serials"], "cannot_open:5");
}

TEST(Collector1, DisplayAdaptersAndNetworkAdapters) {
    FakeSource source;
    // Neither display entry is kept, so gpu is null and its reason is "none_found".
    source.gpus = {{"PCI\\VEN_1414&DEV_008C&SUBSYS_00000000&REV_00", "Basic Display"}, {"USB\\VID_17E9", "Dock"}};
    // Of seven adapters only 001122334455, once despite its repeat, and the Wi-Fi 001122334466 are
    // hashed. The all-zero address and the type-23 adapter are dropped. The other two are counted
    // as one virtual and one locally administered address instead of being hashed.
    source.nets.adapters = {
        test::ethernet({0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, "Intel Ethernet"),
        test::ethernet({0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, "Intel Ethernet (again)"),
        test::ethernet({0x08, 0x00, 0x27, 0x00, 0x00, 0x01}, "Some WireGuard Tunnel"),
        test::ethernet({0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, "Realtek PCIe GbE"),
        test::ethernet({0, 0, 0, 0, 0, 0}, "Zero"),
        test::ethernet({0x00, 0x11, 0x22, 0x33, 0x44, 0x66}, "Wi-Fi", 71),
        test::ethernet({0x00, 0x11, 0x22, 0x33, 0x44, 0x77}, "PPP", 23),
    };
    const Output out = run(source);
    const auto v = nlohmann::json::parse(out.values);
    EXPECT_TRUE(v["gpu"].is_null());
    EXPECT_EQ(nlohmann::json::parse(out.reasons)["gpu"], "none_found");
    auto macs = std::vector<std::string>{hash1("mac", "001122334455"), hash1("mac", "001122334466")};
    // The expected hashes are sorted, so collect1 must write its MAC list sorted by hash, not in
    // adapter order.
    std::sort(macs.begin(), macs.end());
    EXPECT_EQ(v["macs"], nlohmann::json(macs));
    EXPECT_EQ(v["mac_virtual"], 1);
    EXPECT_EQ(v["mac_local_admin"], 1);

    FakeSource failed;
    failed.nets.error = 1234;
    const Output f = run(failed);
    EXPECT_EQ(nlohmann::json::parse(f.reasons)["macs"], "api_failed:1234");
    // When the adapter list itself fails, only the reason is written, and neither counter appears.
    EXPECT_FALSE(nlohmann::json::parse(f.values).contains("mac_virtual")) << "no counters without a list";
}

TEST(Collector1, ThousandAdaptersStayBounded) {
    FakeSource source;
    source.nets.adapters.clear();
    // A thousand distinct addresses still yield at most 16 hashed MACs.
    for (int i = 0; i < 1000; ++i)
        source.nets.adapters.push_back(test::ethernet(
            {0x00, 0x10, 0x00, 0x00, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}, "NIC"));
    const auto v = nlohmann::json::parse(run(source).values);
    EXPECT_EQ(v["macs"].size(), 16u);
}

TEST(Collector1, SystemIdentifierReasons) {
    // Each of the three system identifiers fails differently across the two sources. A missing
    // system directory, key or value gives a word, and a failing call gives "api_failed:" with its
    // code.
    FakeSource source;
    source.ids.system_dir = false;
    source.ids.machine_guid.key = false;
    source.ids.install_date.value = 0;
    auto r = nlohmann::json::parse(run(source).reasons);
    EXPECT_EQ(r["volume_serial"], "no_system_dir");
    EXPECT_EQ(r["machine_guid"], "no_key");
    EXPECT_EQ(r["os_install"], "no_value");
    FakeSource other;
    other.ids.volume_error = 21;
    other.ids.machine_guid.text.clear();
    other.ids.install_date.key = false;
    r = nlohmann::json::parse(run(other).reasons);
    EXPECT_EQ(r["volume_serial"], "api_failed:21");
    EXPECT_EQ(r["machine_guid"], "no_value");
    EXPECT_EQ(r["os_install"], "no_key");
}

} // namespace
} // namespace bm::fp

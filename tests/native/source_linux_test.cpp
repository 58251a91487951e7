// The Linux source over fake sysroots: what each collector makes of the
// files a real machine has, and of missing, unreadable and oversized ones.

#include "builders.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

namespace bm::fp {
namespace {

namespace fs = std::filesystem;
using bm::test::TempDir;
using test::hash1;
using test::hash2;
using Json = nlohmann::json;

// A machine's files under a temp folder: one SATA disk (GPT, the system on
// its second partition), a USB stick, a loop device, an NVIDIA card, a
// monitor, two NICs, a Wi-Fi card, a bridge, a TPM 2.0 and a Bluetooth radio.
class Sysroot {
  public:
    TempDir dir;
    // sfdisk's JSON for dev/sda, kept so that the tests can compare partition ids with the ones
    // the collectors hash.
    Json sfdisk;

    Sysroot() {
        const auto table = test::SmbiosBuilder()
                               .bios("BIOSCO", "1.2", "01/02/2024")
                               .system(test::uuid_bytes(0x30), "Model 7080", "SYS-1")
                               .board("Boards Inc", "0XYZ12", "BRD-42")
                               .end()
                               .table();
        bytes("sys/firmware/dmi/tables/DMI", table);
        // A 24-byte SMBIOS 3 entry point whose bytes 7 and 8 give version 3.4.
        test::Bytes ep(24, 0);
        std::memcpy(ep.data(), "_SM3_", 5);
        ep[7] = 3;
        ep[8] = 4;
        bytes("sys/firmware/dmi/tables/smbios_entry_point", ep);
        // The same structures one per folder, as the kernel lists them.
        std::size_t off = 0;
        // Counts structures per type, so repeats of a type get folders -0, -1 and so on.
        int index[256] = {};
        while (off < table.size()) {
            // The formatted length sits at off+1. The strings then run to the first double NUL,
            // and the two NULs belong to the structure. This assumes the well-formed table the
            // builder made.
            std::size_t end = off + table[off + 1];
            while (!(table[end] == 0 && table[end + 1] == 0))
                ++end;
            end += 2;
            const int type = table[off];
            bytes("sys/firmware/dmi/entries/" + std::to_string(type) + "-" + std::to_string(index[type]++) + "/raw",
                  test::Bytes(table.begin() + static_cast<std::ptrdiff_t>(off),
                              table.begin() + static_cast<std::ptrdiff_t>(end)));
            off = end;
        }
        test::Bytes facp(116, 0);
        // OEM id (6 bytes) and OEM table id (8 bytes) start at byte 10. The zeros around them give
        // the zero fields of the acpi_oem text expected in the collector-2 test.
        std::memcpy(facp.data() + 10, "OEMID1TABLEID1", 14);
        bytes("sys/firmware/acpi/tables/FACP", facp);
        // These match the table's product and board, which the collector-2 test expects as
        // agreement.
        text("sys/class/dmi/id/product_name", "Model 7080\n");
        text("sys/class/dmi/id/board_name", "0XYZ12\n");

        // The SATA disk, its partitions and the root mount on sda2.
        const std::string ata = "sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0";
        text(ata + "/vendor", "ATA     \n");
        text(ata + "/model", "Disk One        \n");
        // VPD page 0x80: a 4-byte header with page length 8, then the serial "  wd-123", which is
        // normalised to WD-123.
        bytes(ata + "/vpd_pg80", {0, 0x80, 0, 8, ' ', ' ', 'w', 'd', '-', '1', '2', '3'});
        const std::string t10 = "ATA     Disk One        WD-123";
        // VPD page 0x83: a header whose length covers one designator. The designator is code set 2
        // (ASCII) and type 1 (T10 vendor id), followed by the 8-byte vendor, the 16-byte model and
        // the serial.
        test::Bytes vpd83 = {0,    0x83, 0, static_cast<std::uint8_t>(4 + t10.size()),
                             0x02, 0x01, 0, static_cast<std::uint8_t>(t10.size())};
        vpd83.insert(vpd83.end(), t10.begin(), t10.end());
        bytes(ata + "/vpd_pg83", vpd83);
        const std::string sda = ata + "/block/sda";
        text(sda + "/dev", "8:0\n");
        text(sda + "/removable", "0\n");
        text(sda + "/queue/logical_block_size", "512\n");
        // substr(4) drops "sys/" so that the relative target resolves from sys/block.
        link("sys/block/sda", "../" + sda.substr(4));
        link(sda + "/device", "../..");
        // The disk node is a 64 MiB sparse file, partitioned below as GPT with three partitions;
        // the root is on the second.
        fs::resize_file(file("dev/sda"), 64ull << 20);
        text("script", "label: gpt\n,8M\n,16M\n,\n");
        test::run_command("sfdisk -q '" + (dir / "dev/sda").string() + "' < '" + (dir / "script").string() + "' 2>&1");
        sfdisk = Json::parse(test::run_command("sfdisk --json '" + (dir / "dev/sda").string() + "'"))["partitiontable"];
        // Partition 2 is index 1 in sfdisk's list. Its start and size are written to sysfs so that
        // the collectors see the same numbers.
        const auto& p2 = sfdisk["partitions"][1];
        text(sda + "/sda2/partition", "2\n");
        text(sda + "/sda2/start", std::to_string(p2["start"].get<std::uint64_t>()) + "\n");
        text(sda + "/sda2/size", std::to_string(p2["size"].get<std::uint64_t>()) + "\n");
        // 8:2 is the device number that mountinfo gives for the root, and this link leads from it
        // to sda2's folder.
        link("sys/dev/block/8:2", "../../" + sda.substr(4) + "/sda2");
        link("sys/class/block/sda2", "../../" + sda.substr(4) + "/sda2");
        // Only the second line mounts "/"; the proc line must be passed over.
        text("proc/self/mountinfo", "21 27 0:20 / /proc rw - proc proc rw\n"
                                    "27 1 8:2 / / rw,relatime - ext4 /dev/sda2 rw\n");

        const std::string usb = "sys/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/host1/target1:0:0/1:0:0:0";
        text(usb + "/vendor", "SanDisk\n");
        text(usb + "/model", "Cruzer\n");
        // The stick is removable, which makes it the one USB drive counted as skipped. The loop
        // device does not add to the virtual count.
        text(usb + "/block/sdb/removable", "1\n");
        link("sys/block/sdb", "../" + usb.substr(4) + "/block/sdb");
        link(usb + "/block/sdb/device", "../..");
        text("sys/devices/virtual/block/loop0/removable", "0\n");
        link("sys/block/loop0", "../devices/virtual/block/loop0");

        // Class 0x030000 is a display controller and 0x040300 an audio device; only the first
        // appears in the gpu list.
        gpu("0000:01:00.0", "0x030000", "0x10de", "0x2484", "0x10de", "0x1467", "0xa1");
        gpu("0000:00:1f.3", "0x040300", "0x8086", "0x51c8", "0x1028", "0x0b1a", "0x01");
        // The udev record for the card gives the gpu0 description.
        text("run/udev/data/+pci:0000:01:00.0", "E:ID_MODEL_FROM_DATABASE=GA104 [GeForce RTX 3070]\n");
        bytes("sys/class/drm/card0-DP-1/edid", test::EdidBuilder{"DEL", 0xA0B1, 12345, "", 12, 30}.bytes());
        // An empty EDID, and card0 itself, which has a dev file, must not count as monitors, so
        // the display count stays at 1.
        bytes("sys/class/drm/card0-HDMI-A-1/edid", {});
        text("sys/class/drm/card0/dev", "226:0\n");

        // Type 1 is Ethernet. The "3" given to eth1 is its address assign type, which makes its
        // address one set by hand. Only the hardware NICs get device and driver links; the
        // wireless one also gets a wireless folder.
        nic("eth0", "1", "00:11:22:33:44:55", "0", true, false);
        nic("eth1", "1", "00:11:22:33:44:66", "3", true, false);
        nic("wlan0", "1", "00:11:22:33:44:77", "0", true, true);
        nic("docker0", "1", "02:42:ac:11:00:01", "0", false, false);
        // docker0 has no device link and announces itself as a bridge, and so becomes the single
        // virtual address.
        text("sys/class/net/docker0/uevent", "DEVTYPE=bridge\nINTERFACE=docker0\n");
        // Type 772 is the loopback device, which appears in no address list.
        nic("lo", "772", "00:00:00:00:00:00", "0", false, false);
        // This record is keyed by ifindex 2, which is why nic() pins eth0's ifindex to 2.
        text("run/udev/data/n2", "E:ID_MODEL_FROM_DATABASE=Ethernet Connection I219-V\n");

        text("sys/class/tpm/tpm0/tpm_version_major", "2\n");
        // The radio has a name, yet collector 2 reports "info_failed" for it.
        text("sys/class/bluetooth/hci0/name", "hci0\n");
        text("etc/machine-id", "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
    }

    // Creates the parent folders and an empty file, and returns its path; bytes() then overwrites
    // it.
    fs::path file(const std::string& rel) {
        const fs::path p = dir / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary).close();
        return p;
    }
    void bytes(const std::string& rel, const test::Bytes& b) {
        std::ofstream(file(rel), std::ios::binary)
            .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    void text(const std::string& rel, const std::string& t) { bytes(rel, test::Bytes(t.begin(), t.end())); }
    // The target is relative to the link's own folder.
    void link(const std::string& rel, const std::string& target) {
        fs::create_directories((dir / rel).parent_path());
        fs::create_symlink(target, dir / rel);
    }
    void gpu(const std::string& addr, const char* cls, const char* ven, const char* dev, const char* sven,
             const char* sdev, const char* rev) {
        const std::string d = "sys/bus/pci/devices/" + addr + "/";
        text(d + "class", cls);
        text(d + "vendor", ven);
        text(d + "device", dev);
        text(d + "subsystem_vendor", sven);
        text(d + "subsystem_device", sdev);
        text(d + "revision", rev);
    }
    void nic(const std::string& name, const char* type, const char* mac, const char* assign, bool hardware,
             bool wireless) {
        // This is static, so numbers keep growing across every Sysroot in the process; only eth0's
        // ifindex is fixed.
        static int ifindex = 1;
        const std::string d = "sys/class/net/" + name + "/";
        text(d + "type", type);
        text(d + "address", mac);
        text(d + "addr_len", "6");
        text(d + "addr_assign_type", assign);
        text(d + "ifindex", name == "eth0" ? "2" : std::to_string(100 + ifindex++));
        if (hardware) {
            // An empty file that just brings the device folder into being.
            text("sys/devices/nic-" + name + "/drv/placeholder", "");
            link(d + "device", "../../../devices/nic-" + name);
            link("sys/devices/nic-" + name + "/driver", "../../bus/pci/drivers/e1000e");
        }
        if (wireless) text(d + "wireless/placeholder", "");
    }

    std::unique_ptr<Source> source() const { return make_system_source(dir.path().string(), false); }
};

// collect1 must return 1. The reasons JSON is parsed only when the caller asks for it.
Json collector1(Source& source, Json* reasons = nullptr) {
    char values[8192], why[4096];
    EXPECT_EQ(collect1(source, values, sizeof values, why, sizeof why), 1);
    if (reasons) *reasons = Json::parse(why);
    return Json::parse(values);
}

Json collector2(Source& source, std::string* raw = nullptr) {
    // These static buffers are shared by all calls, and each result is parsed before the next call
    // overwrites them.
    static char json[16384], raw_text[16384];
    auto record = std::make_unique<Fp2Record>();
    // Without a raw pointer, a null buffer of size 0 is passed. Any nonzero return passes.
    EXPECT_GT(collect2(source, *record, json, sizeof json, raw ? raw_text : nullptr, raw ? sizeof raw_text : 0), 0u);
    if (raw) *raw = raw_text;
    return Json::parse(json);
}

TEST(LinuxSource, Collector1OnAFakeMachine) {
    Sysroot root;
    auto source = root.source();
    Json reasons;
    const Json v = collector1(*source, &reasons);
    // The UUID is hashed as the lowercase hex of the table's bytes 0x30..0x3f.
    EXPECT_EQ(v["smbios_uuid"], hash1("smbios_uuid", "303132333435363738393a3b3c3d3e3f"));
    EXPECT_EQ(v["system_serial"], hash1("system_serial", "SYS-1"));
    EXPECT_EQ(v["board_model"], hash1("board_model", "Boards Inc|0XYZ12"));
    EXPECT_EQ(v["disk_serials"], Json::array({hash1("disk", "WD-123")})) << "the serial from VPD page 0x80";
    EXPECT_EQ(v["disk_skipped"], (Json{{"usb", 1}, {"iscsi", 0}, {"virtual", 0}, {"other", 0}}));
    EXPECT_EQ(v["gpu"], Json::array({hash1("gpu", "PCI\\VEN_10DE&DEV_2484&SUBSYS_146710DE")}));
    // Only the three NICs with device links are listed, and they are compared as sorted hashes.
    std::vector<std::string> macs = {hash1("mac", "001122334455"), hash1("mac", "001122334466"),
                                     hash1("mac", "001122334477")};
    std::sort(macs.begin(), macs.end());
    EXPECT_EQ(v["macs"], Json(macs));
    EXPECT_EQ(v["mac_virtual"], 1) << "the bridge";
    // docker0's locally administered 02: address does not count here; it counts only as virtual.
    EXPECT_EQ(v["mac_local_admin"], 0);
    EXPECT_EQ(v["machine_guid"], hash1("machine_guid", "3d1219c7c4c5404aaa1f6d2a48adfda4"));
    EXPECT_FALSE(reasons.contains("smbios_uuid")) << reasons.dump();
}

TEST(LinuxSource, Collector2OnAFakeMachine) {
    Sysroot root;
    auto source = root.source();
    std::string raw_text;
    const Json doc = collector2(*source, &raw_text);
    const Json raw = Json::parse(raw_text);
    EXPECT_EQ(doc["smbios"]["uuid"], doc["smbios"]["uuid_fw2"]) << "both readings agree";
    EXPECT_EQ(doc["smbios"]["uuid_agree"], "same");
    EXPECT_EQ(doc["smbios"]["board_agree"], "same");
    EXPECT_EQ(doc["smbios"]["model_reg"], "same");
    // The zeros of the FACP file appear as the zero revision fields and the final 0.
    EXPECT_EQ(doc["smbios"]["acpi_oem"], hash2("acpi_oem", "OEMID1|TABLEID1|00000000|00000000|00000000|0"));
    EXPECT_EQ(doc["disk"]["ser_prop"], Json::array({hash2("disk_prop", "WD-123")}));
    EXPECT_EQ(doc["disk"]["agree"], "same");
    EXPECT_EQ(doc["disk"]["guid"], hash2("gpt_disk", test::plain_guid(root.sfdisk["id"])));
    EXPECT_EQ(doc["disk"]["part"], hash2("gpt_part", test::plain_guid(root.sfdisk["partitions"][1]["uuid"])));
    EXPECT_EQ(doc["net"]["ovr"], 1) << "eth1's address was set by hand";
    EXPECT_EQ(doc["disp"]["n"], 1);
    EXPECT_EQ(doc["tpm"], (Json{{"present", true}, {"ver", "v20"}}));
    EXPECT_EQ(doc["desc"]["gpu0"], "GA104 [GeForce RTX 3070]");
    EXPECT_EQ(doc["desc"]["disk0"], "ATA Disk One");
    EXPECT_EQ(doc["err"]["bt"], "info_failed");
    EXPECT_EQ(doc["err"]["gpu_nv"], "no_nvml");
    // Raw entries flag docker0's address with L and V.
    EXPECT_EQ(raw["mac.0"], "0242ac110001|L|V");
    EXPECT_EQ(raw["mac.1"], "001122334455");
    // The raw device id is the T10 designator text followed by ';'.
    EXPECT_EQ(raw["disk_devid.0"], "ATA     Disk One        WD-123;");
    EXPECT_EQ(raw["machine_guid"], "3d1219c7c4c5404aaa1f6d2a48adfda4");
}

// With no files at all, every item must yield a reason or an error code while both collectors
// still return parseable JSON.
TEST(LinuxSource, AnEmptyRootGivesReasonsNeverACrash) {
    TempDir empty;
    auto source = make_system_source(empty.path().string(), false);
    Json reasons;
    const Json v = collector1(*source, &reasons);
    EXPECT_EQ(reasons["smbios_uuid"], "no_smbios:2");
    EXPECT_EQ(reasons["board_model"], "no_smbios:2") << "nor any string of the table";
    EXPECT_EQ(reasons["disk_serials"], "cannot_open:0") << "no drive exists: nothing to remember";
    EXPECT_EQ(reasons["macs"], "api_failed:2");
    EXPECT_EQ(reasons["machine_guid"], "no_key");
    const Json doc = collector2(*source);
    EXPECT_EQ(doc["err"]["smbios"], "no_table");
    EXPECT_EQ(doc["err"]["part"], "vol_3");
    EXPECT_EQ(doc["err"]["net_ovr"], "no_key");
    EXPECT_EQ(doc["err"]["bt"], "no_bthprops");
    EXPECT_EQ(doc["err"]["edid"], "no_key");
    EXPECT_EQ(doc["tpm"]["ver"], "none");
}

// Each row damages a fresh Sysroot's DMI table in a different way and checks collector 1's reason.
// Collector 2 is also run on it only to check that it still produces JSON.
TEST(LinuxSource, UnreadableOversizedAndBrokenFirmwareTables) {
    struct Row {
        const char* name;
        std::function<void(Sysroot&)> damage;
        const char* reason;
    };
    const Row rows[] = {
        {"a folder where the table should be",
         [](Sysroot& r) {
             fs::remove(r.dir / "sys/firmware/dmi/tables/DMI");
             fs::create_directories(r.dir / "sys/firmware/dmi/tables/DMI");
         },
         "no_smbios:31"},
        {"more than 1 MiB", [](Sysroot& r) { fs::resize_file(r.dir / "sys/firmware/dmi/tables/DMI", (1u << 20) + 10); },
         "no_smbios:0"},
        {"a structure whose strings never end",
         [](Sysroot& r) {
             // A type-1 structure of 25 bytes whose data stops after three string bytes, with no
             // double NUL.
             r.bytes("sys/firmware/dmi/tables/DMI", {1, 25, 0, 0, 'x', 'y', 'z'});
         },
         "no_type1"},
        {"a looping length of zero", [](Sysroot& r) { r.bytes("sys/firmware/dmi/tables/DMI", test::Bytes(64, 0)); },
         "no_type1"},
    };
    for (const Row& row : rows) {
        Sysroot root;
        row.damage(root);
        auto source = root.source();
        Json reasons;
        collector1(*source, &reasons);
        EXPECT_EQ(reasons["smbios_uuid"], row.reason) << row.name;
        collector2(*source);
    }
}

TEST(LinuxSource, SystemDiskProblems) {
    Sysroot denied;
    fs::remove(denied.dir / "dev/sda");
    // A symlink in place of the disk node is refused rather than followed.
    fs::create_symlink("/dev/null", denied.dir / "dev/sda"); // never followed
    Json e = collector2(*denied.source())["err"];
    EXPECT_EQ(e["guid"], "disk_31");
    Sysroot removable;
    // Marking sda removable keeps the system disk from being opened.
    removable.text("sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda/removable", "1\n");
    e = collector2(*removable.source())["err"];
    EXPECT_EQ(e["guid"], "disk_50") << "a removable disk is never opened";
    Sysroot whole;
    // The root mounted on the whole disk 8:0 rather than on a partition.
    whole.text("proc/self/mountinfo", "27 1 8:0 / / rw - ext4 /dev/sda rw\n");
    whole.link("sys/dev/block/8:0", "../../block/sda");
    e = collector2(*whole.source())["err"];
    EXPECT_EQ(e["part"], "part_1168");
    EXPECT_EQ(e["guid"], "layout_1168");
}

// A player who is not root: the firmware and ACPI tables, the raw disk and
// the root-only files of sys/class/dmi/id refuse to open (by the source's
// fault hook: tests run as root). What cannot be read is reported as refused;
// the plain strings the kernel shows everyone give the same board model and
// BIOS text as the table, and udev's records the same partition ids.
TEST(LinuxSource, ANormalUserGetsTheReadableValuesAndTheRefusalForTheRest) {
    Sysroot root;
    const std::string id = "sys/class/dmi/id/";
    root.text(id + "bios_vendor", "BIOSCO\n");
    root.text(id + "bios_version", "1.2\n");
    root.text(id + "bios_date", "01/02/2024\n");
    root.text(id + "board_vendor", "Boards Inc\n");
    // The first three groups appear byte-reversed against the table's order, as SMBIOS stores them
    // little-endian.
    root.text(id + "product_uuid", "33323130-3534-3736-3839-3a3b3c3d3e3f\n"); // the table's bytes 0x30..0x3f
    root.text(id + "product_serial", "SYS-1\n");
    root.text(id + "board_serial", "BRD-42\n");
    const std::string sda2 = "sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda/sda2";
    root.text(sda2 + "/dev", "8:2\n");
    // udev's record for 8:2 supplies the GPT disk and partition ids when the raw disk cannot be
    // opened.
    root.text("run/udev/data/b8:2",
              "E:ID_PART_TABLE_TYPE=gpt\nE:ID_PART_TABLE_UUID=" + root.sfdisk["id"].get<std::string>() +
                  "\nE:ID_PART_ENTRY_UUID=" + root.sfdisk["partitions"][1]["uuid"].get<std::string>() +
                  "\nE:ID_PART_ENTRY_NUMBER=2\n");
    // Runs as root first, to get the values that the refused runs must still match.
    const Json root1 = collector1(*root.source());
    const Json root2 = collector2(*root.source());

    // Suffixes of refused paths; "/raw" covers every DMI entry file at once.
    const std::vector<std::string> root_only = {"/sys/firmware/dmi/tables/DMI",
                                                "/smbios_entry_point",
                                                "/raw",
                                                "/sys/firmware/acpi/tables/FACP",
                                                "/dev/sda",
                                                "/product_uuid",
                                                "/product_serial",
                                                "/board_serial",
                                                "/chassis_serial"};
    const auto user = [&] {
        // Each call builds a fresh source whose hook returns EACCES for any path with a listed
        // suffix and 0 for all others.
        return make_system_source(root.dir.path().string(), false, [root_only](const std::string& path) {
            for (const auto& end : root_only)
                if (path.ends_with(end)) return EACCES;
            return 0;
        });
    };

    Json reasons;
    const Json v = collector1(*user(), &reasons);
    // The board model comes from the readable board_vendor and board_name files.
    EXPECT_EQ(v["board_model"], root1["board_model"]);
    EXPECT_EQ(v["board_model"], hash1("board_model", "Boards Inc|0XYZ12"));
    for (const char* item : {"smbios_uuid", "system_serial", "board_serial"}) {
        EXPECT_TRUE(v[item].is_null()) << item;
        EXPECT_EQ(reasons[item], "no_smbios:5") << item;
    }
    const Json doc = collector2(*user());
    // Only the BIOS text, read from the public files, remains under smbios.
    EXPECT_EQ(doc["smbios"], (Json{{"bios", root2["smbios"]["bios"]}})) << "no identifier, module or agreement";
    EXPECT_EQ(doc["err"]["smbios"], "no_table");
    for (const char* name : {"smbios_uuid", "smbios_fw2", "dimm", "chassis", "acpi_oem"})
        EXPECT_FALSE(doc["err"].contains(name)) << name;
    EXPECT_EQ(doc["disk"]["guid"], root2["disk"]["guid"]);
    EXPECT_EQ(doc["disk"]["part"], root2["disk"]["part"]);
    EXPECT_FALSE(doc["err"].contains("guid")) << doc["err"].dump();

    // An MBR disk as udev records it.
    root.text("run/udev/data/b8:2", "E:ID_PART_TABLE_TYPE=dos\nE:ID_PART_TABLE_UUID=0a1b2c3d\n");
    const auto& p2 = root.sfdisk["partitions"][1];
    const Json mbr = collector2(*user());
    EXPECT_EQ(mbr["disk"]["guid"], hash2("mbr_sig", "0a1b2c3d"));
    // The partition is identified by byte offsets, sector start and size times 512 taken from
    // sysfs, e.g. "mbr|<start*512>|<size*512>".
    EXPECT_EQ(mbr["disk"]["part"], hash2("mbr_part", "mbr|" + std::to_string(p2["start"].get<std::uint64_t>() * 512) +
                                                         "|" + std::to_string(p2["size"].get<std::uint64_t>() * 512)));
    // Without a record the disk's refusal stays the reason.
    fs::remove(root.dir / "run/udev/data/b8:2");
    // With the record gone, the disk's own refusal becomes the guid error.
    EXPECT_EQ(collector2(*user())["err"]["guid"], "disk_5");
}

// 1000 interfaces with no device link count as virtual, which with docker0 makes 1001. The
// hardware list stays at three, and collector 2's raw text stops before a ninth address entry,
// mac.8.
TEST(LinuxSource, AThousandNetworkInterfaces) {
    Sysroot root;
    for (int i = 0; i < 1000; ++i) {
        char mac[18];
        // Interface i takes its two low bytes from i; for example i=300 gives 00:20:00:00:01:2c.
        std::snprintf(mac, sizeof mac, "00:20:00:00:%02x:%02x", i >> 8, i & 0xFF);
        const std::string d = "sys/class/net/veth" + std::to_string(i) + "/";
        root.text(d + "type", "1");
        root.text(d + "address", mac);
    }
    auto source = root.source();
    const Json v = collector1(*source);
    EXPECT_EQ(v["mac_virtual"], 1001);
    EXPECT_EQ(v["macs"].size(), 3u);
    std::string raw;
    collector2(*source, &raw);
    EXPECT_FALSE(Json::parse(raw).contains("mac.8"));
}

} // namespace
} // namespace bm::fp

// The physical drives: their storage pages made from what sysfs and udev
// record of each.

#include "sources.hpp"
#include "storage.hpp"

namespace bm::fp::sys {

namespace {

// Entries with no device link are left out. So are "sr" names, devices whose device/type reads
// "5", and an mmcblk's boot and rpmb areas.
bool is_physical_drive(const SysTree& tree, const std::string& name) {
    if (!exists(tree.at("/sys/block/") + name + "/device")) return false; // loop, zram, dm, md
    if (starts_with(name, "sr") || tree.text_or_empty(tree.at("/sys/block/") + name + "/device/type") == "5")
        return false;
    if (starts_with(name, "mmcblk") &&
        (name.find("boot") != std::string::npos || name.find("rpmb") != std::string::npos))
        return false;
    return true;
}

// The first match wins, so a resolved path holding both "/usb" and "/host" counts as USB. When the
// path does not resolve it is empty, and only the name checks can match.
std::uint32_t bus_type(const SysTree& tree, const std::string& name) {
    const std::string path = real_path(tree.at("/sys/block/") + name);
    if (starts_with(name, "nvme")) return kBusNvme;
    if (path.find("/usb") != std::string::npos) return kBusUsb;
    // An mmcblk whose device/type reads "SD" is kBusSd; any other value, or an unreadable file,
    // gives kBusMmc.
    if (starts_with(name, "mmcblk"))
        return tree.text_or_empty(tree.at("/sys/block/") + name + "/device/type") == "SD" ? kBusSd : kBusMmc;
    if (path.find("/virtio") != std::string::npos || starts_with(name, "xvd")) return kBusVirtual;
    if (path.find("/session") != std::string::npos) return kBusIscsi;
    if (path.find("/ata") != std::string::npos) return kBusSata;
    if (path.find("/end_device") != std::string::npos) return kBusSas;
    if (path.find("/host") != std::string::npos) return kBusScsi;
    return kBusUnknown;
}

// The record is named by the "major:minor" text of the block's dev file; for example, "8:0" gives
// run/udev/data/b8:0 below the root.
std::string udev_block_record(const SysTree& tree, const std::string& name) {
    return tree.at("/run/udev/data/b") + tree.text_or_empty(tree.at("/sys/block/") + name + "/dev");
}

// The serial is tried in order: device/serial, then VPD page 0x80 parsed by serial_from_vpd80,
// then udev's ID_SERIAL_SHORT. Each later source is asked only while the serial is still empty.
Drive drive(const SysTree& tree, const std::string& name) {
    const std::string dev = tree.at("/sys/block/") + name + "/device";
    StorageFacts facts;
    facts.bus_type = bus_type(tree, name);
    facts.removable = tree.text_or_empty(tree.at("/sys/block/") + name + "/removable") == "1";
    facts.vendor = tree.text_or_empty(dev + "/vendor");
    facts.product = tree.text_or_empty(dev + "/model");
    facts.serial = tree.text_or_empty(dev + "/serial");
    if (facts.serial.empty()) {
        const RawRead vpd80 = tree.read_bytes(dev + "/vpd_pg80", 4096);
        if (!vpd80.error) facts.serial = serial_from_vpd80(vpd80.bytes.data(), vpd80.bytes.size());
    }
    if (facts.serial.empty()) facts.serial = tree.udev_property(udev_block_record(tree, name), "ID_SERIAL_SHORT");

    Drive d;
    d.property_page.bytes = encode_device_descriptor(facts);
    // Identifiers come from VPD page 0x83. Only if it yields none is the wwid text used, from the
    // device first and then from the block entry, as one identifier holding its raw characters.
    const RawRead vpd83 = tree.read_bytes(dev + "/vpd_pg83", 4096);
    std::vector<StorageIdentifier> ids;
    if (!vpd83.error) ids = identifiers_from_vpd83(vpd83.bytes.data(), vpd83.bytes.size());
    if (ids.empty()) {
        std::string wwid = tree.text_or_empty(dev + "/wwid");
        if (wwid.empty()) wwid = tree.text_or_empty(tree.at("/sys/block/") + name + "/wwid");
        if (!wwid.empty()) ids.push_back({2, 8, 0, std::vector<std::uint8_t>(wwid.begin(), wwid.end())});
    }
    // With neither source the id page carries kNotSupported and no bytes.
    if (ids.empty())
        d.device_id_page.error = winerr::kNotSupported;
    else
        d.device_id_page.bytes = encode_device_id_page(ids);
    return d;
}

} // namespace

// A /sys/block listing error returns that error with no drives. Otherwise at most 16 drives are
// kept, counted after filtering, in natural name order.
DriveList drives(const SysTree& tree) {
    DriveList out;
    Listing block = list_dir(tree.at("/sys/block"));
    if (block.error) {
        out.error = block.error;
        return out;
    }
    for (const auto& name : block.names) {
        if (out.drives.size() >= 16) break;
        if (!is_physical_drive(tree, name)) continue;
        out.drives.push_back(drive(tree, name));
    }
    return out;
}

} // namespace bm::fp::sys

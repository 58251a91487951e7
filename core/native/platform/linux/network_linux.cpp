// The network adapters and the first Bluetooth radio.

#include "sources.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace bm::fp::sys {

namespace {

NetAdapter adapter(const SysTree& tree, const std::string& dir, const std::string& name) {
    NetAdapter a;
    const auto arphrd = tree.read_number(dir + "/type").value_or(0);
    const bool wireless = exists(dir + "/wireless") || exists(dir + "/phy80211");
    // Type 1 with a wireless or phy80211 entry gives 71, and type 1 without one gives 6. Type 772
    // gives 24. Any other or unreadable type gives 1.
    a.if_type = arphrd == 1 ? (wireless ? 71u : 6u) : arphrd == 772 ? 24u : 1u;
    const std::string mac = tree.text_or_empty(dir + "/address");
    // Takes a hex pair every 3 characters, so "aa:bb:cc:dd:ee:ff" gives six bytes, 0xaa through
    // 0xff. A non-hex pair gives 0, and at most 32 bytes are kept.
    for (std::size_t i = 0; i + 2 <= mac.size() && a.address.size() < 32; i += 3)
        a.address.push_back(static_cast<std::uint8_t>(std::strtoul(mac.substr(i, 2).c_str(), nullptr, 16)));
    // addr_len only trims. Its default is the parsed count, so a missing file changes nothing.
    const auto addr_len = tree.read_number(dir + "/addr_len").value_or(a.address.size());
    if (addr_len < a.address.size()) a.address.resize(addr_len);
    // The description is the udev model from the record "n<ifindex>", else the driver link's last
    // part, else the interface name.
    if (exists(dir + "/device")) {
        a.description = tree.udev_property(tree.at("/run/udev/data/n") + tree.text_or_empty(dir + "/ifindex"),
                                           "ID_MODEL_FROM_DATABASE");
        if (a.description.empty()) a.description = link_basename(dir + "/device/driver");
        if (a.description.empty()) a.description = name;
    } else {
        // No hardware behind it: a bridge, tunnel, veth, VPN or loopback.
        std::string devtype;
        const auto uevent = tree.read_text(dir + "/uevent");
        if (uevent) {
            const auto p = uevent->find("DEVTYPE=");
            // Takes DEVTYPE's value up to the end of its line: "DEVTYPE=bridge\n" gives "virtual
            // interface (bridge)". With no DEVTYPE, the interface name is used instead.
            if (p != std::string::npos) devtype = uevent->substr(p + 8, uevent->find('\n', p) - p - 8);
        }
        a.description = "virtual interface (" + (devtype.empty() ? name : devtype) + ")";
    }
    // Only with addr_assign_type 3 does the MAC text without colons, such as "aabbccddeeff",
    // become network_address; otherwise it stays empty.
    if (tree.text_or_empty(dir + "/addr_assign_type") == "3") {
        for (char c : mac)
            if (c != ':') a.network_address.push_back(c);
    }
    return a;
}

// Asks a raw HCI socket for one radio's device info, which the ioctl writes into DevInfo. A
// failing socket or ioctl gives nullopt.
std::optional<std::uint64_t> radio_address(int dev_id) {
    struct DevStats {
        std::uint32_t counters[10];
    };
    struct DevInfo {
        std::uint16_t dev_id;
        char name[8];
        std::uint8_t bdaddr[6];
        std::uint32_t flags;
        std::uint8_t type;
        std::uint8_t features[8];
        std::uint32_t pkt_type, link_policy, link_mode;
        std::uint16_t acl_mtu, acl_pkts, sco_mtu, sco_pkts;
        DevStats stat;
    };
    constexpr int kAfBluetooth = 31, kBtprotoHci = 1;
    const Fd sock(::socket(kAfBluetooth, SOCK_RAW | SOCK_CLOEXEC, kBtprotoHci));
    if (sock.get() < 0) return std::nullopt;
    DevInfo info{};
    info.dev_id = static_cast<std::uint16_t>(dev_id);
    if (::ioctl(sock.get(), _IOR('H', 211, int), &info) != 0) return std::nullopt;
    std::uint64_t address = 0;
    // The loop starts at bdaddr[5], putting it in the top byte: bytes 11 22 33 44 55 66 give
    // 0x665544332211.
    for (int i = 5; i >= 0; --i)
        address = address << 8 | info.bdaddr[i];
    return address;
}

} // namespace

// A listing error returns only that error. Otherwise every listed interface is added, bounded only
// by the listing's cap.
AdapterList adapters(const SysTree& tree) {
    AdapterList out;
    const std::string dir = tree.at("/sys/class/net");
    Listing names = list_dir(dir);
    if (names.error) {
        out.error = names.error;
        return out;
    }
    for (const auto& name : names.names)
        out.adapters.push_back(adapter(tree, child_path(dir, name), name));
    return out;
}

// With no bluetooth class folder the default status is kept, and a folder with no "hci" entry
// gives kNoRadio. Otherwise the status is kInfoFailed unless live is set and the socket query
// succeeds. The first "hci" name in natural order is used (hci2 before hci10), and the digits
// after "hci" are its device id.
Bluetooth bluetooth(const SysTree& tree, bool live) {
    Bluetooth out;
    Listing radios = list_dir(tree.at("/sys/class/bluetooth"));
    if (radios.error) return out; // no Bluetooth support in this system
    const auto hci = std::find_if(radios.names.begin(), radios.names.end(),
                                  [](const std::string& n) { return starts_with(n, "hci"); });
    if (hci == radios.names.end()) {
        out.status = Bluetooth::kNoRadio;
        return out;
    }
    out.status = Bluetooth::kInfoFailed;
    if (live) {
        if (auto address = radio_address(std::atoi(hci->c_str() + 3))) {
            out.status = Bluetooth::kOk;
            out.address = *address;
        }
    }
    return out;
}

} // namespace bm::fp::sys

// The display adapters on the PCI bus, the NVIDIA GPUs' own ids and the
// monitors' EDIDs.

#include "sources.hpp"

#include <cstdio>
#include <dlfcn.h>

namespace bm::fp::sys {

// Walks the PCI devices in natural name order and keeps at most 16 whose class text begins with
// "0x03". Each gets a Windows-style hardware id and the model name from the udev record named
// after its PCI address.
std::vector<DisplayAdapter> display_adapters(const SysTree& tree) {
    std::vector<DisplayAdapter> out;
    const std::string dir = tree.at("/sys/bus/pci/devices");
    for (const auto& addr : list_dir(dir).names) {
        if (out.size() >= 16) break;
        const std::string dev = child_path(dir, addr);
        if (!starts_with(tree.text_or_empty(dev + "/class"), "0x03")) continue;
        // Each field is read as hex. A missing or unparsable file gives 0, so the id keeps its
        // full shape with zeros in that place.
        const auto hex = [&](const char* file) -> unsigned long long {
            return tree.read_number(dev + "/" + file, 16).value_or(0);
        };
        char id[96];
        // SUBSYS puts the subsystem device before the subsystem vendor. For example, vendor
        // 0x1234, device 0x5678, subsystem vendor 0x9abc, subsystem device 0xdef0 and revision
        // 0x01 give "PCI\VEN_1234&DEV_5678&SUBSYS_DEF09ABC&REV_01".
        std::snprintf(id, sizeof id, "PCI\\VEN_%04llX&DEV_%04llX&SUBSYS_%04llX%04llX&REV_%02llX", hex("vendor"),
                      hex("device"), hex("subsystem_device"), hex("subsystem_vendor"), hex("revision"));
        out.push_back({id, tree.udev_property(tree.at("/run/udev/data/+pci:") + addr, "ID_MODEL_FROM_DATABASE")});
    }
    return out;
}

// A folder listing error returns only that error. A connector whose edid file fails or is empty
// adds nothing; the rest add up to 513 bytes each, in natural name order.
Displays displays(const SysTree& tree) {
    Displays out;
    const std::string dir = tree.at("/sys/class/drm");
    Listing names = list_dir(dir);
    if (names.error) {
        out.error = names.error;
        return out;
    }
    for (const auto& name : names.names) {
        if (name.find('-') == std::string::npos) continue; // cards, not connectors
        RawRead edid = tree.read_bytes(child_path(dir, name, "/edid"), 513);
        if (edid.error || edid.bytes.empty()) continue;
        out.edids.push_back(std::move(edid.bytes));
    }
    return out;
}

// Loads the library at run time. If it cannot be loaded, the default status is returned. A missing
// symbol gives kNoApi and a failing init gives kInitFailed. Otherwise the status is kOk even if
// the count call fails. At most 8 devices are asked, and one whose handle or UUID call fails still
// adds an empty string, so positions follow device indexes. Shutdown runs only after a successful
// init.
Nvml nvidia_uuids() {
    Nvml out;
    void* lib = ::dlopen("libnvidia-ml.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return out;
    using Init = int (*)();
    using Count = int (*)(unsigned*);
    using Handle = int (*)(unsigned, void**);
    using Uuid = int (*)(void*, char*, unsigned);
    auto init = reinterpret_cast<Init>(::dlsym(lib, "nvmlInit_v2"));
    auto shutdown = reinterpret_cast<Init>(::dlsym(lib, "nvmlShutdown"));
    auto count = reinterpret_cast<Count>(::dlsym(lib, "nvmlDeviceGetCount_v2"));
    auto handle = reinterpret_cast<Handle>(::dlsym(lib, "nvmlDeviceGetHandleByIndex_v2"));
    auto uuid = reinterpret_cast<Uuid>(::dlsym(lib, "nvmlDeviceGetUUID"));
    if (!init || !shutdown || !count || !handle || !uuid) {
        out.status = Nvml::kNoApi;
    } else if (init() != 0) {
        out.status = Nvml::kInitFailed;
    } else {
        out.status = Nvml::kOk;
        unsigned n = 0;
        if (count(&n) == 0) {
            for (unsigned i = 0; i < n && i < 8; ++i) {
                void* device = nullptr;
                char text[96] = "";
                if (handle(i, &device) != 0 || uuid(device, text, sizeof text) != 0) text[0] = '\0';
                // Terminates the text even if the library filled all 96 bytes.
                text[sizeof text - 1] = '\0';
                out.uuids.emplace_back(text);
            }
        }
        shutdown();
    }
    ::dlclose(lib);
    return out;
}

} // namespace bm::fp::sys

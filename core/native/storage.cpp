/*
 * Reads and builds two storage pages. The device descriptor's header has a removable flag at byte
 * 10, offsets of NUL-terminated vendor, product and serial strings at 12, 16 and 24, and the bus
 * type at 28. The device-id page gives an identifier count at byte 8, followed by records chained
 * by next offsets. The classifiers and text renderers read these pages, and the encoders build
 * them from facts that the VPD 0x80 and 0x83 parsers derive from inquiry pages.
 */
#include "storage.hpp"

#include "shared.hpp"

#include <algorithm>
#include <cstring>

namespace bm::fp {

namespace {

// The header fields, zero where the page is shorter.
struct Header {
    // Copying into a zeroed array makes a short page read as zero bus and flag instead of past its
    // end.
    std::uint8_t bytes[kDeviceDescriptorHeader] = {};
    Header(const std::uint8_t* d, std::size_t valid) { std::memcpy(bytes, d, std::min(valid, sizeof bytes)); }
    bool removable() const { return bytes[10] != 0; }
    std::uint32_t bus() const { return le32(bytes + 28); }
};

constexpr const char* kVirtualMarks[] = {"virtual", "vmware",  "vbox",  "qemu",      "msft",     "iscsi",
                                         "xen",     "red hat", "bochs", "parallels", "microsoft"};

} // namespace

// The bus decides the result except for the storage buses listed. For those, a removable disk is
// "removable", and otherwise the vendor and product strings are joined, lower-cased and searched
// for a virtual mark, so "QEMU HARDDISK" gives "virtual". nullptr means a plain fixed disk.
const char* classify_storage_device(const std::uint8_t* descriptor, std::size_t valid) {
    const Header h(descriptor, valid);
    switch (h.bus()) {
    case kBusUsb:
    case kBusSd:
    case kBusMmc: return "usb_sd";
    case kBusIscsi: return "iscsi";
    case kBusVirtual:
    case kBusFileBackedVirtual:
    case kBusSpaces: return "virtual";
    case kBusScsi:
    case kBusAta:
    case kBusRaid:
    case kBusSas:
    case kBusSata:
    case kBusNvme: break;
    default: return "other_bus";
    }
    if (h.removable()) return "removable";
    char ids[200];
    std::size_t n = 0;
    for (std::size_t field : {std::size_t{12}, std::size_t{16}}) {
        if (le32(h.bytes + field) == 0) continue;
        char text[61];
        descriptor_text(descriptor, valid, field, 60, text, sizeof text);
        // fp_snprintf returns the full length even when cut, so n is clamped to keep ids[n] inside
        // the buffer.
        n += static_cast<std::size_t>(std::max(0, fp_snprintf(ids + n, sizeof ids - n, "%s ", text)));
        n = std::min(n, sizeof ids - 1);
    }
    ids[n] = '\0';
    char lowered[200];
    lower_copy(ids, 199, lowered, sizeof lowered);
    if (find_token(lowered, kVirtualMarks, std::size(kVirtualMarks)) >= 0) return "virtual";
    return nullptr;
}

// Unlike the classifier, this checks removable before the bus, and it keeps a drive on any other
// bus, unknown ones included.
bool fp2_drive_skipped(const std::uint8_t* descriptor, std::size_t valid) {
    const Header h(descriptor, valid);
    if (h.removable()) return true;
    switch (h.bus()) {
    case kBusUsb:
    case kBusIscsi:
    case kBusSd:
    case kBusMmc:
    case kBusVirtual:
    case kBusFileBackedVirtual:
    case kBusSpaces: return true;
    default: return false;
    }
}

// The field holds a 32-bit offset into the page. Offset 0, an offset at or past the valid bytes,
// or a field the page is too short for gives the empty text.
void descriptor_text(const std::uint8_t* descriptor, std::size_t valid, std::size_t field, std::size_t max_bytes,
                     char* dst, std::size_t size) {
    if (size == 0) return;
    dst[0] = '\0';
    if (valid < field + 4) return;
    const std::uint32_t off = le32(descriptor + field);
    if (off == 0 || off >= valid) return;
    std::size_t n = 0;
    while (n < max_bytes && n + 1 < size && off + n < valid && descriptor[off + n] != 0) {
        dst[n] = static_cast<char>(descriptor[off + n]);
        ++n;
    }
    dst[n] = '\0';
}

// Walks at most 8 records. Code sets 2 and 3 are copied as text with unprintable bytes as '_', and
// other code sets as upper-case hex; each piece is followed by ';'. A piece that would reach byte
// 598 is left out, though a later, shorter one may still fit. A next of 0, or a record running
// past the page, ends the walk.
void device_id_text(const std::uint8_t* page, std::size_t size, DeviceIdText& out) {
    out.text[0] = '\0';
    out.has_vendor_id = false;
    if (size < kDeviceIdHeader) return;
    const std::uint32_t count = std::min<std::uint32_t>(le32(page + 8), 8);
    std::size_t length = 0;
    std::size_t pos = kDeviceIdHeader;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (pos + kIdentifierHeader > size) break;
        const std::uint8_t* id = page + pos;
        const std::uint32_t code_set = le32(id), type = le32(id + 4);
        const std::uint16_t id_size = le16(id + 8), next = le16(id + 10);
        if (pos + kIdentifierHeader + id_size > size) break;
        const std::uint8_t* bytes = id + kIdentifierHeader;
        char text[200];
        std::size_t n = 0;
        const bool textual = code_set == 2 || code_set == 3;
        if (textual) {
            for (; n < id_size && n < 199; ++n)
                text[n] = (bytes[n] < 0x20 || bytes[n] > 0x7E) ? '_' : static_cast<char>(bytes[n]);
            text[n] = '\0';
        } else {
            static constexpr char digits[] = "0123456789ABCDEF";
            // Hex stops after 99 bytes (198 digits), keeping the NUL inside text.
            for (std::size_t b = 0; b < id_size && n + 2 <= 198; ++b) {
                text[n++] = digits[bytes[b] >> 4];
                text[n++] = digits[bytes[b] & 0xF];
            }
            text[n] = '\0';
        }
        if (type == 1 && textual) out.has_vendor_id = true;
        if (length + n < 598) {
            std::memcpy(out.text + length, text, n);
            length += n;
            out.text[length++] = ';';
            out.text[length] = '\0';
        }
        if (next == 0) break;
        pos += next;
    }
}

namespace {

void put32(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) {
    for (int i = 0; i < 4; ++i)
        v[at + i] = static_cast<std::uint8_t>(x >> (8 * i));
}

} // namespace

// Strings go after the zeroed header, and their offsets are stored in it. An empty string keeps
// offset 0, which descriptor_text reads as none.
std::vector<std::uint8_t> encode_device_descriptor(const StorageFacts& facts) {
    std::vector<std::uint8_t> page(kDeviceDescriptorHeader, 0);
    page[10] = facts.removable ? 1 : 0;
    put32(page, 28, facts.bus_type);
    auto add_text = [&](std::size_t field, const std::string& text) {
        if (text.empty()) return;
        put32(page, field, static_cast<std::uint32_t>(page.size()));
        page.insert(page.end(), text.begin(), text.end());
        page.push_back(0);
    };
    add_text(12, facts.vendor);
    add_text(16, facts.product);
    add_text(24, facts.serial);
    put32(page, 0, static_cast<std::uint32_t>(kDeviceDescriptorHeader));
    put32(page, 4, static_cast<std::uint32_t>(page.size()));
    return page;
}

std::vector<std::uint8_t> encode_device_id_page(const std::vector<StorageIdentifier>& identifiers) {
    std::vector<std::uint8_t> page(kDeviceIdHeader, 0);
    put32(page, 8, static_cast<std::uint32_t>(identifiers.size()));
    for (std::size_t i = 0; i < identifiers.size(); ++i) {
        const auto& id = identifiers[i];
        const std::size_t at = page.size();
        const std::size_t size = std::min<std::size_t>(id.bytes.size(), 0xFFFF - kIdentifierHeader - 3);
        // next is the record's length rounded up to a multiple of 4, or 0 for the last record, so
        // a 21-byte record gets 24. The byte count is capped so next fits in 16 bits, and the page
        // is padded out to next.
        const std::size_t next = i + 1 < identifiers.size() ? (kIdentifierHeader + size + 3) & ~std::size_t{3} : 0;
        page.resize(at + std::max(next, kIdentifierHeader + size), 0);
        put32(page, at, id.code_set);
        put32(page, at + 4, id.type);
        page[at + 8] = static_cast<std::uint8_t>(size);
        page[at + 9] = static_cast<std::uint8_t>(size >> 8);
        page[at + 10] = static_cast<std::uint8_t>(next);
        page[at + 11] = static_cast<std::uint8_t>(next >> 8);
        put32(page, at + 12, id.association);
        std::copy_n(id.bytes.begin(), size, page.begin() + static_cast<std::ptrdiff_t>(at + kIdentifierHeader));
    }
    put32(page, 0, static_cast<std::uint32_t>(kDeviceIdHeader));
    put32(page, 4, static_cast<std::uint32_t>(page.size()));
    return page;
}

std::vector<StorageIdentifier> identifiers_from_vpd83(const std::uint8_t* page, std::size_t size) {
    std::vector<StorageIdentifier> out;
    if (size < 4 || page[1] != 0x83) return out;
    // Bytes 2 and 3 give the big-endian length of the list after the 4-byte header, limited to the
    // bytes supplied.
    const std::size_t end = std::min<std::size_t>(size, 4 + (static_cast<std::size_t>(page[2]) << 8 | page[3]));
    std::size_t pos = 4;
    // Each descriptor gives the code set in the low nibble of byte 0, the type in the low nibble
    // of byte 1, the association in bits 4-5 of byte 1, and the length in byte 3. At most 64 are
    // kept, and a truncated one ends the walk.
    while (pos + 4 <= end && out.size() < 64) {
        const std::size_t len = page[pos + 3];
        if (pos + 4 + len > end) break;
        StorageIdentifier id;
        id.code_set = page[pos] & 0x0F;
        id.type = page[pos + 1] & 0x0F;
        id.association = (page[pos + 1] >> 4) & 0x03;
        id.bytes.assign(page + pos + 4, page + pos + 4 + len);
        out.push_back(std::move(id));
        pos += 4 + len;
    }
    return out;
}

// The serial is every byte after the header up to the stated length, cut at the first NUL. A short
// page or another page code gives the empty text.
std::string serial_from_vpd80(const std::uint8_t* page, std::size_t size) {
    if (size < 4 || page[1] != 0x80) return {};
    const std::size_t end = std::min<std::size_t>(size, 4 + (static_cast<std::size_t>(page[2]) << 8 | page[3]));
    std::string serial(reinterpret_cast<const char*>(page + 4), end - 4);
    serial.erase(std::find(serial.begin(), serial.end(), '\0'), serial.end());
    return serial;
}

} // namespace bm::fp

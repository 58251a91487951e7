/*
 * Decodes a monitor's EDID base block into three texts: a full model string with serials, a
 * serial-free model key, and a short monitor description. The three-letter PNP manufacturer code
 * comes from bytes 8–9, and the serial descriptor is found among the four 18-byte display
 * descriptors. Only fp2_format_edid_model checks the size and the 8-byte header. The other two
 * read bytes 8 to 17 unchecked, so callers pass them a block that the first already accepted.
 */
#include "edid.hpp"

#include "shared.hpp"

#include <cstring>
#include <initializer_list>

namespace bm::fp {

namespace {

constexpr std::uint8_t kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

// Three 5-bit groups, each plus 0x40, so 1 maps to 'A'. For example, bytes 0x10 0xAC give 0x10AC,
// whose groups 4, 5, 12 yield "DEL".
void pnp_letters(const std::uint8_t* edid, char* letters) {
    const unsigned id = static_cast<unsigned>(edid[8]) << 8 | edid[9];
    letters[0] = static_cast<char>(0x40 + ((id >> 10) & 0x1F));
    letters[1] = static_cast<char>(0x40 + ((id >> 5) & 0x1F));
    letters[2] = static_cast<char>(0x40 + (id & 0x1F));
    letters[3] = '\0';
}

// The first serial-number descriptor's text (bytes 5 to 17), printable, no '|'.
void descriptor_serial(const std::uint8_t* edid, char* out) {
    out[0] = '\0';
    // The descriptor blocks start at 54, 72, 90 and 108. Zero bytes 0–1 with tag 0xFF at byte 3
    // mark the serial descriptor, and only the first such block is used. Trailing spaces are
    // trimmed, and at most 13 chars fit the 14-byte buffer.
    for (std::size_t block : {54u, 72u, 90u, 108u}) {
        const std::uint8_t* d = edid + block;
        if (d[0] != 0 || d[1] != 0 || d[3] != 0xFF) continue;
        std::size_t n = 0;
        for (; n < 13; ++n) {
            const std::uint8_t c = d[5 + n];
            if (c == '\n' || c == 0) break;
            out[n] = (c < 0x20 || c > 0x7E || c == '|') ? '_' : static_cast<char>(c);
        }
        while (n > 0 && out[n - 1] == ' ')
            --n;
        out[n] = '\0';
        return;
    }
}

} // namespace

int fp2_format_edid_model(const std::uint8_t* edid, std::size_t size, char* out, std::size_t capacity) {
    if (capacity > 0) out[0] = '\0';
    // Fewer than 128 bytes or a wrong header returns 0 with empty output.
    if (size < kEdidBlock || std::memcmp(edid, kHeader, sizeof kHeader) != 0) return 0;
    char pnp[4], serial_text[14];
    pnp_letters(edid, pnp);
    descriptor_serial(edid, serial_text);
    const std::uint32_t serial = le32(edid + 12);
    fp_snprintf(out, capacity, "%s|%04x|%08x|%s|%u|%u", pnp, le16(edid + 10), serial, serial_text, edid[16], edid[17]);
    // Returns 1 when either the numeric serial at byte 12 or the descriptor text is present.
    return (serial != 0 || serial_text[0]) ? 1 : 2;
}

void edid_model_key(const std::uint8_t* edid, char* out, std::size_t capacity) {
    fp_snprintf(out, capacity, "%02x%02x|%04x|%u", edid[8], edid[9], le16(edid + 10), edid[17]);
}

void edid_monitor_text(const std::uint8_t* edid, char* out, std::size_t capacity) {
    char pnp[4];
    pnp_letters(edid, pnp);
    // Byte 11 before byte 10 prints the little-endian product code as one 4-digit hex word.
    fp_snprintf(out, capacity, "%c%c%c %02x%02x", pnp[0], pnp[1], pnp[2], edid[11], edid[10]);
}

} // namespace bm::fp

#pragma once
// Decoder of a monitor's EDID base block (128 bytes).

#include <cstddef>
#include <cstdint>

namespace bm::fp {

constexpr std::size_t kEdidBlock = 128;
constexpr std::size_t kEdidMaxRead = 512;
constexpr std::size_t kEdidModelSize = 120;

// "PNP|product|serial|descriptor serial|week|year": 0 when the bytes are not
// an EDID (output empty), 1 when the EDID carries a serial, 2 when not.
int fp2_format_edid_model(const std::uint8_t* edid, std::size_t size, char* out, std::size_t capacity);
// "%02x%02x|%04x|%u": manufacturer bytes, product code, year byte.
void edid_model_key(const std::uint8_t* edid, char* out, std::size_t capacity);
// "%c%c%c %02x%02x": PNP letters, then bytes 11 and 10.
void edid_monitor_text(const std::uint8_t* edid, char* out, std::size_t capacity);

} // namespace bm::fp

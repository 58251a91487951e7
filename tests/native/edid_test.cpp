// EDID decoding: the model text, the model key and the monitor text.

#include "builders.hpp"
#include "edid.hpp"

#include <gtest/gtest.h>

namespace bm::fp {
namespace {

using test::EdidBuilder;

// Each row's third field is the exact model text expected. The result is 1 for the first two rows,
// which carry a serial as a number or as text, and 2 for the third, which carries neither. In the
// second row the '|' inside the text becomes '_' so it cannot split the fields; the leading blanks
// stay and the trailing blank goes.
TEST(Edid, ModelTextAndWhetherItCarriesASerial) {
    struct Row {
        EdidBuilder edid;
        int result;
        const char* text;
    };
    const Row rows[] = {
        {{"DEL", 0xA0B1, 0x01020304, "", 12, 30}, 1, "DEL|a0b1|01020304||12|30"},
        {{"GSM", 0x5B7F, 0, "  ABC|12 ", 1, 33}, 1, "GSM|5b7f|00000000|  ABC_12|1|33"},
        {{"AUS", 0x1234, 0, "", 40, 25}, 2, "AUS|1234|00000000||40|25"},
    };
    for (const Row& row : rows) {
        const auto bytes = row.edid.bytes();
        char out[kEdidModelSize];
        // The expected text is streamed on failure so that a failing row can be told apart.
        EXPECT_EQ(fp2_format_edid_model(bytes.data(), bytes.size(), out, sizeof out), row.result) << row.text;
        EXPECT_STREQ(out, row.text);
    }
}

TEST(Edid, NotAnEdid) {
    auto bytes = EdidBuilder{}.bytes();
    char out[kEdidModelSize];
    // 127 bytes is one short of a 128-byte EDID block, so the length alone rejects it.
    EXPECT_EQ(fp2_format_edid_model(bytes.data(), 127, out, sizeof out), 0);
    // Byte 7 closes the fixed EDID header with 0x00; any other value makes the bytes not an EDID.
    bytes[7] = 0x01;
    EXPECT_EQ(fp2_format_edid_model(bytes.data(), bytes.size(), out, sizeof out), 0);
    // A rejected EDID leaves an empty string in the output, not partial text.
    EXPECT_STREQ(out, "");
}

TEST(Edid, ModelKeyAndMonitorText) {
    const auto bytes = EdidBuilder{"DEL", 0xA0B1, 7, "", 12, 30}.bytes();
    char out[40];
    edid_model_key(bytes.data(), out, sizeof out);
    // The key holds the manufacturer as EDID's packed five-bit code rather than letters: D=4, E=5,
    // L=12 gives (4<<10)|(5<<5)|12 = 0x10ac. It also keeps the product code and the last builder
    // field, and drops the serial and the 12.
    EXPECT_STREQ(out, "10ac|a0b1|30");
    edid_monitor_text(bytes.data(), out, sizeof out);
    // The monitor text keeps the three letters and the product code only.
    EXPECT_STREQ(out, "DEL a0b1");
}

} // namespace
} // namespace bm::fp

/*
 * Checks that fingerprint_summary reduces a FingerprintResult to a JSON digest for logs. Items
 * appear as names with array lengths, object items go under counts and errors under missing, and
 * the elapsed ms is kept. For fp2 only its dumped size and top-level keys remain, so no
 * 32-character hex value survives into the text.
 */
#include "fingerprint/summary.hpp"

#include <string>

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace bm {
namespace {

const std::string kH1(32, 'a');
const std::string kH2(32, 'b');

TEST(FingerprintSummary, NamesCountsAndReasonsButNoHash) {
    FingerprintResult r;
    r.items = {{"cpu", kH1},
               {"disk_serials", {kH1, kH2}},
               {"gpu", json::Value::array()},
               {"board_serial", nullptr},
               {"disk_skipped", {{"usb", 1}}}};
    r.errors = {{"board_serial", "placeholder"}};
    r.elapsed_ms = 42;
    r.fp2 = json::Value{{"v", 1}, {"ms", 9}, {"disk", {{"guid", kH2}}}};
    std::string text = json::dump(fingerprint_summary(r));
    // Traced: disk_serials holds two values, so it reads disk_serials×2. The empty gpu array gives
    // gpu×0, null board_serial shows only under missing, and the object keys come out sorted.
    EXPECT_EQ(text, R"({"counts":{"disk_skipped":{"usb":1}},"fp2":{"bytes":)" +
                        std::to_string(json::dump(*r.fp2).size()) +
                        R"(,"groups":["disk","ms","v"]},"missing":{"board_serial":"placeholder"},"ms":42,)"
                        "\"present\":[\"cpu\",\"disk_serials\u00d72\",\"gpu\u00d70\"]}");
    EXPECT_FALSE(RE2::PartialMatch(text, "[0-9a-f]{32}")) << text;
}

TEST(FingerprintSummary, Fp2ErrorOrNothing) {
    FingerprintResult r;
    r.fp2_error = "fp2 bad shape";
    EXPECT_EQ(fingerprint_summary(r)["fp2"], json::Value({{"error", "fp2 bad shape"}}));
    r.fp2_error.reset();
    EXPECT_TRUE(fingerprint_summary(r)["fp2"].is_null());
}

} // namespace
} // namespace bm

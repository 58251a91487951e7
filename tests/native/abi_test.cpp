// The C entry points on this machine: argument checks, texts that parse, and
// no state carried from one call to the next.

#include "fp_abi.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <string>

namespace {

TEST(Abi, UnusableArgumentsLeaveTheBuffersUntouched) {
    char values[8192], reasons[4096];
    std::memset(values, 'X', sizeof values);
    std::memset(reasons, 'X', sizeof reasons);
    EXPECT_EQ(brmr_fp_collect(values, 63, reasons, sizeof reasons), 0);
    EXPECT_EQ(brmr_fp_collect(values, sizeof values, reasons, 15), 0);
    EXPECT_EQ(brmr_fp_collect(nullptr, sizeof values, reasons, sizeof reasons), 0);
    EXPECT_EQ(brmr_fp_collect(values, sizeof values, nullptr, sizeof reasons), 0);
    EXPECT_EQ(values[0], 'X');
    EXPECT_EQ(reasons[0], 'X');
    EXPECT_EQ(brmr_fp2_collect(nullptr, 0, nullptr, 0), 0u);
}

TEST(Abi, BothCollectorsOnThisMachine) {
    char values[8192], reasons[4096];
    ASSERT_EQ(brmr_fp_collect(values, sizeof values, reasons, sizeof reasons), 1);
    const auto v = nlohmann::json::parse(values);
    const auto r = nlohmann::json::parse(reasons);
    EXPECT_EQ(v.size(), v.contains("mac_virtual") ? 14u : 12u);
    for (const auto& [item, reason] : r.items())
        EXPECT_TRUE(v[item].is_null()) << item << ": " << reason;

    static char json[16384], again[16384];
    const auto length = brmr_fp2_collect(json, sizeof json, nullptr, 0);
    ASSERT_GT(length, 0u);
    EXPECT_EQ(std::strlen(json), length);
    const auto doc = nlohmann::json::parse(json);
    EXPECT_EQ(doc["v"], 1);
    EXPECT_TRUE(doc.contains("disk")) << "the disk agreement word is always there";
    // A second call starts from a cleared record: the same sections again.
    ASSERT_GT(brmr_fp2_collect(again, sizeof again, nullptr, 0), 0u);
    auto a = doc, b = nlohmann::json::parse(again);
    a.erase("ms");
    b.erase("ms");
    EXPECT_EQ(a, b);
}

} // namespace

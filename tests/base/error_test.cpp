/*
 * Checks the text each CoreError gives in two places: display(), and error_to_ui_string(), which
 * produces the page's text. A table covers every constructor, including CloneError values wrapped
 * by from_clone. Byte sizes in the no-space clone message follow a table of rounding and unit
 * boundaries. Each numeric CloneError kind maps to its code in order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <fmt/format.h>
#include <utility>

#include "base/error.hpp"

namespace bm {
namespace {

// For most kinds the page text equals display(). For api, the page drops the "api error " prefix.
// For a plain cancel, the page shows only the code. For a wrapped clone error, the page shows the
// code, a colon, then the display text.
TEST(Errors, DisplayAndPageTexts) {
    struct Row {
        CoreError error;
        const char* display;
        const char* page;
    };
    // Worked sizes for no_space: 2147483648 bytes is 2.147483648e9, above 1e9, so it shows as 2.15
    // GB; 1610612736 shows as 1.61 GB. target_contains_source shares the TARGET_NESTED code with
    // target_nested, but its text differs.
    const Row rows[] = {
        {CoreError::io("disk gone"), "io: disk gone", "io: disk gone"},
        {CoreError::json("bad"), "json: bad", "json: bad"},
        {CoreError::invalid_manifest("x"), "invalid manifest: x", "invalid manifest: x"},
        {CoreError::unsafe_path("../a"), "unsafe path in manifest: ../a", "unsafe path in manifest: ../a"},
        {CoreError::network("timeout"), "network: timeout", "network: timeout"},
        {CoreError::all_sources_failed("a.pak", "HTTP 500"), "all download sources failed for a.pak: HTTP 500",
         "all download sources failed for a.pak: HTTP 500"},
        {CoreError::sha256_mismatch("a.pak"), "sha256 mismatch for a.pak after re-download",
         "sha256 mismatch for a.pak after re-download"},
        {CoreError::api("AUTH", "null"), "api error AUTH: null", "AUTH: null"},
        {CoreError::launch("no exe"), "launch: no exe", "launch: no exe"},
        {CoreError::config("server must be an http(s) URL"), "config: server must be an http(s) URL",
         "config: server must be an http(s) URL"},
        {CoreError::cancelled(), "cancelled", "CANCELLED"},
        {CoreError::from_clone(CloneError::cancelled()), "已取消", "CANCELLED: 已取消"},
        {CoreError::from_clone(CloneError::no_space(2147483648ULL, 1610612736ULL)),
         "磁盘空间不足：需要 2.15 GB，可用 1.61 GB", "NO_SPACE: 磁盘空间不足：需要 2.15 GB，可用 1.61 GB"},
        {CoreError::from_clone(CloneError::target_nested("/g/x")), "不能放在游戏目录里面，请换一个位置",
         "TARGET_NESTED: 不能放在游戏目录里面，请换一个位置"},
        {CoreError::from_clone(CloneError::target_contains_source("/g")), "请换一个位置",
         "TARGET_NESTED: 请换一个位置"},
        {CoreError::from_clone(CloneError::copy_failed("a/b.pak", "io: Input/output error")),
         "复制 a/b.pak 失败：io: Input/output error", "COPY_FAILED: 复制 a/b.pak 失败：io: Input/output error"},
    };
    // Each row checks both texts, so one constructor can break either text without the other.
    for (const auto& r : rows) {
        EXPECT_EQ(r.error.display(), r.display);
        EXPECT_EQ(error_to_ui_string(r.error), r.page);
    }
}

// The space refusal writes its sizes by the page's rule (fmtBytes), with the
// same table of cases as the page's test: decimal units, GB with two
// decimals above 1,000,000,000 bytes, else MB with one; the quotient's
// double rounded to the nearest decimal, a tie going up.
TEST(Errors, SpaceRefusalSizesFollowThePageRule) {
    // 999,950,000 bytes is 999.95 MB, which rounds to 1000.0 MB. It stays in MB because the GB
    // switch tests the byte count, strictly above 1e9, not the rounded value. So 1,000,000,000
    // also stays as 1000.0 MB.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0.0 MB"},
        {400, "0.0 MB"},
        {250'000, "0.3 MB"}, // 0.25 exactly: a tie goes up
        {999'499, "1.0 MB"},
        {999'500, "1.0 MB"},
        {3'100'000, "3.1 MB"},
        {28'000'000, "28.0 MB"},
        {999'949'999, "999.9 MB"},
        {999'950'000, "1000.0 MB"},
        {1'000'000'000, "1000.0 MB"},
        {1'000'000'001, "1.00 GB"},
        {1'005'000'000, "1.00 GB"}, // 1.005 as a double lies below the half
        {1'125'000'000, "1.13 GB"}, // 1.125 exactly: a tie goes up
        {1'500'000'000, "1.50 GB"},
        {2'185'000'000, "2.19 GB"},
        {40'500'000'000, "40.50 GB"},
    };
    // Needed and available get the same value, so both slots of the message must show the same
    // text; the byte count labels any failure.
    for (const auto& [bytes, size] : cases)
        EXPECT_EQ(CloneError::no_space(bytes, bytes).display(),
                  fmt::format("磁盘空间不足：需要 {}，可用 {}", size, size))
            << bytes;
}

TEST(Errors, CloneCodesInVariantOrder) {
    // TARGET_NESTED appears twice, matching the two kinds that share it.
    const char* codes[] = {"GAME_RUNNING",   "SOURCE_INVALID", "TARGET_NESTED", "TARGET_NESTED",
                           "TARGET_FOREIGN", "NO_SPACE",       "CANCELLED",     "VERIFY_FAILED",
                           "COPY_FAILED",    "NOT_MANAGED",    "UNSAFE_DIR",    "FORBIDDEN_DIR"};
    // Casting 0 to 11 straight to Kind relies on the enum's values running in that order from
    // zero. A default CloneError with only its kind set must still give a non-empty display().
    for (int i = 0; i < 12; ++i) {
        CloneError e;
        e.kind = static_cast<CloneError::Kind>(i);
        EXPECT_EQ(e.code(), codes[i]);
        EXPECT_FALSE(e.display().empty());
    }
}

} // namespace
} // namespace bm

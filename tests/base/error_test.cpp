#include <gtest/gtest.h>

#include "base/error.hpp"

namespace bm {
namespace {

TEST(Errors, DisplayAndPageTexts) {
    struct Row {
        CoreError error;
        const char* display;
        const char* page;
    };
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
        // The page's size rule: decimal units, the unit chosen after rounding.
        {CoreError::from_clone(CloneError::no_space(999'950'000ULL, 999'499ULL)),
         "磁盘空间不足：需要 1.00 GB，可用 999 KB", "NO_SPACE: 磁盘空间不足：需要 1.00 GB，可用 999 KB"},
        {CoreError::from_clone(CloneError::no_space(28'000'000ULL, 0)), "磁盘空间不足：需要 28.0 MB，可用 0 KB",
         "NO_SPACE: 磁盘空间不足：需要 28.0 MB，可用 0 KB"},
        {CoreError::from_clone(CloneError::no_space(999'500ULL, 400ULL)), "磁盘空间不足：需要 1.0 MB，可用 1 KB",
         "NO_SPACE: 磁盘空间不足：需要 1.0 MB，可用 1 KB"},
        {CoreError::from_clone(CloneError::target_nested("/g/x")), "不能放在游戏目录里面，请换一个位置",
         "TARGET_NESTED: 不能放在游戏目录里面，请换一个位置"},
        {CoreError::from_clone(CloneError::target_contains_source("/g")), "请换一个位置",
         "TARGET_NESTED: 请换一个位置"},
        {CoreError::from_clone(CloneError::copy_failed("a/b.pak", "io: Input/output error")),
         "复制 a/b.pak 失败：io: Input/output error", "COPY_FAILED: 复制 a/b.pak 失败：io: Input/output error"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.error.display(), r.display);
        EXPECT_EQ(error_to_ui_string(r.error), r.page);
    }
}

TEST(Errors, CloneCodesInVariantOrder) {
    const char* codes[] = {"GAME_RUNNING",   "SOURCE_INVALID", "TARGET_NESTED", "TARGET_NESTED",
                           "TARGET_FOREIGN", "NO_SPACE",       "CANCELLED",     "VERIFY_FAILED",
                           "COPY_FAILED",    "NOT_MANAGED",    "UNSAFE_DIR",    "FORBIDDEN_DIR"};
    for (int i = 0; i < 12; ++i) {
        CloneError e;
        e.kind = static_cast<CloneError::Kind>(i);
        EXPECT_EQ(e.code(), codes[i]);
        EXPECT_FALSE(e.display().empty());
    }
}

} // namespace
} // namespace bm

/*
 * Tests device_fields, which turns an outcome, a collector label and an optional previous snapshot
 * into either a device_fp document or a device_fp_err code. Also tests fingerprint_snapshot, which
 * flattens an outcome into the named values compared between runs. Results are mostly checked as
 * json::dump text, whose output has sorted keys, so key order is part of what is asserted. A size
 * test pads the label to push the compact document past its limit and watches which optional parts
 * are dropped.
 */
#include "fingerprint/fields.hpp"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace bm {
namespace {

const std::string kH1(32, '1');
const std::string kH2(32, '2');
const std::string kH3(32, '3');

FingerprintResult result(json::Value items, std::optional<json::Value> fp2 = std::nullopt) {
    FingerprintResult r;
    r.items = std::move(items);
    // Every result carries this one error entry, so the golden document can show that errors pass
    // through as given.
    r.errors = json::Value{{"board_serial", "placeholder"}};
    r.fp2 = std::move(fp2);
    return r;
}

TEST(DeviceFields, ErrorsAndNothingReadableGiveCodes) {
    // The error text picks the code: "not ready" gives timeout and a too-small buffer gives
    // buffer.
    FingerprintOutcome timeout = std::unexpected(std::string("not ready after 5000 ms"));
    EXPECT_EQ(json::dump(device_fields(timeout, "l", std::nullopt)), R"({"device_fp_err":"timeout"})");
    FingerprintOutcome buffer = std::unexpected(std::string("brmr_fp_collect: buffer too small"));
    EXPECT_EQ(json::dump(device_fields(buffer, "l", std::nullopt)), R"({"device_fp_err":"buffer"})");
    // n is a number rather than null, yet the result is still all_missing even with fp2 present,
    // so only readable items count.
    FingerprintOutcome nulls = result({{"cpu", nullptr}, {"n", 3}}, json::Value{{"s", {{"h", kH1}}}});
    EXPECT_EQ(json::dump(device_fields(nulls, "l", std::nullopt)), R"({"device_fp_err":"all_missing"})");
}

TEST(DeviceFields, GoldenDocumentWithChangedPrev) {
    FingerprintOutcome now = result({{"cpu", kH1}, {"gpu", {kH2, kH3}}, {"board_serial", nullptr}},
                                    json::Value{{"v", 1}, {"disk", {{"guid", kH1}}}});
    // gpu holds the same hashes in another order and still counts as changed; cpu matches; old
    // exists only before. The output's prev.items leaves out the fp2. entries.
    Prev prev{
        .v = 1, .at = 1700000000, .snap = {{"cpu", kH1}, {"gpu", {kH3, kH2}}, {"fp2.disk.guid", kH2}, {"old", kH3}}};
    std::string expected = fmt::format(
        R"({{"device_fp":{{"dll":"launcher-26.1115.1","errors":{{"board_serial":"placeholder"}},"fp":"fp1",)"
        R"("fp2":{{"disk":{{"guid":"{0}"}},"v":1}},"items":{{"board_serial":null,"cpu":"{0}","gpu":["{1}","{2}"]}},)"
        R"("prev":{{"at":1700000000,"changed":["fp2.disk.guid","gpu"],"items":{{"cpu":"{0}","gpu":["{2}","{1}"],"old":"{2}"}}}},"v":1}}}})",
        kH1, kH2, kH3);
    EXPECT_EQ(json::dump(device_fields(now, "launcher-26.1115.1", prev)), expected);
}

TEST(DeviceFields, NoPrevWhenNothingComparableChanged) {
    FingerprintOutcome now = result({{"cpu", kH1}, {"gpu", {kH2}}});
    // A key present on only one side is not a change, so none of these gives a prev.
    std::vector<Prev> prevs = {
        {.v = 1, .at = 1, .snap = {{"cpu", kH1}, {"gpu", {kH2}}}},
        {.v = 1, .at = 1, .snap = {{"cpu", kH1}}},                                  // key only now
        {.v = 1, .at = 1, .snap = {{"cpu", kH1}, {"gpu", {kH2}}, {"macs", {kH3}}}}, // key only before
    };
    for (const auto& p : prevs)
        EXPECT_FALSE(device_fields(now, "l", p)["device_fp"].contains("prev"));
    EXPECT_FALSE(device_fields(now, "l", std::nullopt)["device_fp"].contains("prev"));
}

// The document is padded through its label to the size wanted.
TEST(DeviceFields, SizeCapDropsFp2ThenPrev) {
    // The fp2 string is 60 characters, so its share of the size is small and fixed.
    FingerprintResult base = result({{"cpu", kH1}}, json::Value{{"s", {{"p", std::string(2000, 'a').substr(0, 60)}}}});
    Prev prev{.v = 1, .at = 5, .snap = {{"cpu", kH2}}};
    auto doc_size = [&](std::size_t label_len, bool with_fp2, bool with_prev) {
        FingerprintResult r = base;
        if (!with_fp2) r.fp2.reset();
        auto f = device_fields(r, std::string(label_len, 'x'), with_prev ? std::optional(prev) : std::nullopt);
        return compact_size(f["device_fp"]);
    };
    // Sizes with an empty label, plus the bytes fp2 and prev each add, let every case place the
    // full document at an exact size.
    std::size_t full0 = doc_size(0, true, true), fp2_part = full0 - doc_size(0, false, true),
                prev_part = full0 - doc_size(0, true, false);
    struct Case {
        std::size_t full;
        bool fp2, prev;
    };
    // The cap is 12000 compact bytes. At 12001 fp2 is dropped. prev stays while the rest fits and
    // goes one byte past that. A much larger document drops both and is still produced.
    std::vector<Case> cases = {
        {12000, true, true},
        {12001, false, true},
        {12000 + fp2_part, false, true},
        {12001 + fp2_part, false, false},
        {14000 + fp2_part + prev_part, false, false},
    };
    for (const auto& c : cases) {
        FingerprintOutcome r = base;
        // The label adds c.full - full0 characters, so the document with everything in it measures
        // exactly c.full.
        auto doc = device_fields(r, std::string(c.full - full0, 'x'), prev)["device_fp"];
        EXPECT_EQ(doc.contains("fp2"), c.fp2) << c.full;
        EXPECT_EQ(doc.contains("prev"), c.prev) << c.full;
    }
}

// Items are kept as they are, with number and null items dropped. fp2 keeps only hash strings, or
// arrays of them, under dotted fp2. names. The uppercase string, the number, the empty array and
// the non-hash array are dropped.
TEST(FingerprintSnapshot, ItemsAsTheyAreFp2OnlyHashes) {
    auto snap =
        fingerprint_snapshot(result({{"cpu", "not-a-hash"}, {"gpu", json::Value::array()}, {"n", 2}, {"x", nullptr}},
                                    json::Value{{"s",
                                                 {{"h", kH1},
                                                  {"n", 2},
                                                  {"a", {kH2, kH3}},
                                                  {"u", std::string(32, 'A')},
                                                  {"e", json::Value::array()},
                                                  {"b", {"nohash"}}}}}));
    FingerprintSnapshot expected = {
        {"cpu", "not-a-hash"}, {"gpu", json::Value::array()}, {"fp2.s.a", {kH2, kH3}}, {"fp2.s.h", kH1}};
    EXPECT_EQ(snap, expected);
}

} // namespace
} // namespace bm

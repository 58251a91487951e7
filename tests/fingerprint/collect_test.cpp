/*
 * Fake collectors built from a FakeTexts value feed fixed texts into collect_fingerprint, so each
 * parse and error path can be reached without real hardware. A collector-1 failure turns the whole
 * result into an error whose text fp_error_code classifies, while a collector-2 failure only fills
 * fp2_error beside a usable result. Separate tables pin the helpers that result depends on:
 * parse_items_errors, the fp2 size cap in parse_fp2, fp2_shape_ok, fp_error_code and is_hex32. The
 * last test checks that FingerprintCollection starts collecting on the first get, waits at most
 * the given bound, and then hands out independent copies.
 */
#include "fingerprint/collect.hpp"

#include <atomic>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <thread>

#include "support/http_server.hpp" // wait_until

namespace bm {
namespace {

using namespace std::chrono_literals;

// Collectors writing fixed texts, so every parse path can be reached.
struct FakeTexts {
    // 1 is the success code here; the first test shows 0, 2 and -1 all reported as a too-small
    // buffer.
    int rc1 = 1;
    std::string values = R"({"cpu":"0123456789abcdef0123456789abcdef"})";
    std::string reasons = "{}";
    // When set, all vs bytes become 'x', so the values buffer holds no NUL and parsing must report
    // "no NUL".
    bool values_unterminated = false;
    std::string fp2 = R"({"v":1})";
    // A nonzero rc2 replaces the real text length, which lets cases claim 0xFFFFFFFF or 16384
    // bytes.
    std::uint32_t rc2 = 0; // 0: the fp2 text's length
};

FingerprintCollectors fake(const FakeTexts& f) {
    return FingerprintCollectors{
        .collect1 =
            [f](char* v, std::size_t vs, char* r, std::size_t rs) {
                // Both copies take at most size - 1 bytes, leaving the buffer's last byte
                // unwritten; only the unterminated case fills every byte.
                if (f.values_unterminated)
                    std::memset(v, 'x', vs);
                else
                    std::memcpy(v, f.values.data(), std::min(f.values.size(), vs - 1));
                std::memcpy(r, f.reasons.data(), std::min(f.reasons.size(), rs - 1));
                return f.rc1;
            },
        .collect2 =
            [f](char* j, std::uint32_t cap) {
                // The fp2 text is copied without a terminator, so the returned length alone says
                // how much of it is text.
                std::memcpy(j, f.fp2.data(), std::min<std::size_t>(f.fp2.size(), cap));
                return f.rc2 ? f.rc2 : static_cast<std::uint32_t>(f.fp2.size());
            },
    };
}

TEST(CollectTest, Collector1FailuresBecomeErrorsWithTheirCodes) {
    struct Case {
        FakeTexts fake;
        std::string error_prefix;
        std::string code;
    };
    std::vector<Case> cases;
    for (int rc : {0, 2, -1})
        cases.push_back({{.rc1 = rc}, "brmr_fp_collect: buffer too small", "buffer"});
    cases.push_back({{.values_unterminated = true}, "no NUL", "bad_output"});
    cases.push_back({{.values = "\xff"}, "not utf-8", "bad_output"});
    // An empty values text fails as JSON; only the prefix is checked because the reader's own
    // message follows it.
    cases.push_back({{.values = ""}, "items not json: ", "bad_output"});
    cases.push_back({{.reasons = "{"}, "errors not json: ", "bad_output"});
    cases.push_back({{.values = "[]"}, "items/errors not objects", "bad_output"});
    for (const auto& c : cases) {
        auto r = collect_fingerprint(fake(c.fake));
        ASSERT_FALSE(r.has_value()) << c.error_prefix;
        EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << r.error();
        EXPECT_EQ(fp_error_code(r.error()), c.code) << r.error();
    }
}

TEST(CollectTest, ReaderFaultNamesPositionButNeverQuotesInput) {
    // The unquoted token makes the reader fail partway through; the error may give where it
    // stopped but must not repeat "secretvalue".
    auto r = collect_fingerprint(fake({.values = R"({"cpu":secretvalue})"}));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("items not json: ")) << r.error();
    EXPECT_EQ(r.error().find("secret"), std::string::npos) << r.error();
}

TEST(CollectTest, Collector2FailuresOnlySetFp2Error) {
    struct Case {
        FakeTexts fake;
        std::optional<std::string> fp2_error;
    };
    // Two bytes of "{}" plus spaces give 16383 bytes of valid JSON; it is accepted while a claimed
    // length of 16384 fails, so 16383 is the largest length taken.
    std::string big(16383, ' ');
    big.replace(0, 2, "{}");
    std::vector<Case> cases = {
        {{.rc2 = 0xFFFFFFFF}, "brmr_fp2_collect failed"},
        {{.rc2 = 16384}, "brmr_fp2_collect failed"},
        {{.fp2 = ""}, "brmr_fp2_collect failed"}, // length 0
        {{.fp2 = big}, std::nullopt},             // 16383 accepted
        {{.fp2 = "{\"a\":\"\xff\"}"}, "fp2 not utf-8"},
        {{.fp2 = "[1]"}, "fp2 not an object"},
        {{.fp2 = "{"}, "fp2 not json: "},
        {{.fp2 = R"({"a":null})"}, "fp2 bad shape"},
    };
    for (const auto& c : cases) {
        auto r = collect_fingerprint(fake(c.fake));
        // Collector 1 succeeds in every case, so the result always exists and has a readable item
        // whatever fp2 does.
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_TRUE(has_readable_item(*r));
        if (!c.fp2_error) {
            EXPECT_FALSE(r->fp2_error.has_value()) << *r->fp2_error;
            EXPECT_TRUE(r->fp2.has_value());
        } else {
            ASSERT_TRUE(r->fp2_error.has_value());
            EXPECT_TRUE(r->fp2_error->starts_with(*c.fp2_error)) << *r->fp2_error;
            EXPECT_FALSE(r->fp2.has_value());
        }
    }
}

TEST(ParseItemsErrors, EmptyObjectsHaveNothingReadable) {
    auto r = parse_items_errors("{}", "{}", 7);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->elapsed_ms, 7u);
    EXPECT_FALSE(has_readable_item(*r));
    // Nulls, numbers, nested objects and booleans make nothing readable, yet the next line shows
    // an empty array does.
    auto only_nulls = parse_items_errors(R"({"a":null,"b":3,"c":{"x":1},"d":true})", "{}", 0);
    EXPECT_FALSE(has_readable_item(*only_nulls));
    EXPECT_TRUE(has_readable_item(*parse_items_errors(R"({"a":null,"b":[]})", "{}", 0)));
}

// A valid fp2 object whose compact text is exactly `target` bytes: sections of
// up to 60 string members of up to 64 characters.
json::Value fp2_of_size(std::size_t target) {
    json::Value v = json::Value::object();
    std::vector<std::pair<std::string, std::string>> keys;
    // Members s{n/60}.m{n%60} are added and each grown to 64 characters until the compact text
    // reaches the target; adding a new member can overshoot by its key and punctuation.
    for (int n = 0; compact_size(v) < target; ++n) {
        auto section = fmt::format("s{}", n / 60), member = fmt::format("m{}", n % 60);
        v[section][member] = "a";
        keys.emplace_back(section, member);
        auto& s = v[section][member].get_ref<std::string&>();
        while (compact_size(v) < target && s.size() < 64)
            s += 'a';
    }
    if (std::size_t over = compact_size(v) - target; over > 0) {
        // The second-to-last member is already 64 characters long, so cutting the overshoot from
        // it keeps it non-empty; for example, an overshoot of 5 leaves it 59 characters.
        auto& [section, member] = keys[keys.size() - 2]; // a full one
        auto& s = v[section][member].get_ref<std::string&>();
        s.resize(s.size() - over);
    }
    return v;
}

// 8192 compact bytes pass and 8193 fail; a 5000-character "desc" added on top neither pushes 8192
// over nor rescues 8193, and it is stripped from what is returned.
TEST(ParseFp2, SizeCapIsMeasuredAfterDescIsRemoved) {
    for (std::size_t size : {std::size_t{8192}, std::size_t{8193}}) {
        for (bool desc : {false, true}) {
            json::Value v = fp2_of_size(size);
            ASSERT_EQ(compact_size(v), size);
            if (desc) v["desc"] = json::Value{{"sys", std::string(5000, 'd')}};
            auto r = parse_fp2(json::dump(v));
            if (size == 8192) {
                ASSERT_TRUE(r.has_value()) << r.error();
                EXPECT_FALSE(r->contains("desc"));
            } else {
                EXPECT_EQ(r.error(), "fp2 too large");
            }
        }
    }
}

TEST(Fp2Shape, Table) {
    std::string s64;
    for (int i = 0; i < 64; ++i)
        s64 += "\xc3\xa9"; // é, two bytes each
    struct Case {
        std::string member;
        bool ok;
    };
    // By these cases, integers must lie in 0..1000 with no sign, fraction or exponent; strings
    // hold 1 to 64 characters, counted as code points (s64 is 128 bytes), with no tab, DEL or
    // U+0085; arrays hold only scalars; keys are 1 to 32 characters with no hyphen.
    std::vector<Case> cases = {
        {"1000", true},
        {"1001", false},
        {"-1", false},
        {"-0", false},
        {"2.5", false},
        {"1.0", false},
        {"1e2", false},
        {"0", true},
        {"true", true},
        {"null", false},
        {"\"" + s64 + "\"", true},
        {"\"" + s64 + "a\"", false},
        {"\"\"", false},
        {R"("a\tb")", false},
        {"\"a\x7f\"", false},
        {"\"a\xc2\x85\"", false},
        {"[]", true},
        {"{}", true},
        {R"([{"a":1}])", false},
        {"[[1]]", false},
        {R"({"a-b":1})", false},
        {R"({"":1})", false},
        {"{\"" + std::string(32, 'k') + "\":1}", true},
        {"{\"" + std::string(33, 'k') + "\":1}", false},
        {R"({"a":{"b":{"c":1}}})", true},    // object at depth 3
        {R"({"a":{"b":{"c":{}}}})", false},  // object at depth 4
        {R"({"a":{"b":{"c":[1]}}})", false}, // array at depth 4
        {R"({"a":{"b":[1,2]}})", true},      // array at depth 3
    };
    for (const auto& c : cases) {
        // Wrapping the case as the value of "m" means fp2_shape_ok checks it as a member one level
        // below the top object.
        auto v = json::parse(R"({"m":)" + c.member + "}");
        ASSERT_TRUE(v.has_value()) << c.member;
        EXPECT_EQ(fp2_shape_ok(*v, 0), c.ok) << c.member;
    }
    // An object may hold 64 members; the 65th makes it fail.
    json::Value wide = json::Value::object();
    for (int i = 0; i < 64; ++i)
        wide[fmt::format("k{}", i)] = 1u;
    EXPECT_TRUE(fp2_shape_ok(wide, 0));
    wide["k64"] = 1u;
    EXPECT_FALSE(fp2_shape_ok(wide, 0));
}

TEST(FpErrorCode, Table) {
    // Classification is by exact, case-sensitive text, so "Buffer" and the empty string both fall
    // back to collect_failed.
    EXPECT_EQ(fp_error_code("unsupported platform"), "unsupported");
    EXPECT_EQ(fp_error_code("not ready after 5000 ms"), "timeout");
    EXPECT_EQ(fp_error_code("brmr_fp_collect: buffer too small"), "buffer");
    EXPECT_EQ(fp_error_code("not utf-8"), "bad_output");
    EXPECT_EQ(fp_error_code("items/errors not objects"), "bad_output");
    EXPECT_EQ(fp_error_code(""), "collect_failed");
    EXPECT_EQ(fp_error_code("Buffer"), "collect_failed");
}

TEST(IsHex32, Table) {
    std::string h(32, 'a');
    EXPECT_TRUE(is_hex32("0123456789abcdef0123456789abcdef"));
    EXPECT_FALSE(is_hex32(h.substr(1)));
    EXPECT_FALSE(is_hex32(h + "a"));
    EXPECT_FALSE(is_hex32("0123456789ABCDEF0123456789abcdef"));
    // This string is 32 bytes but only 31 characters, and upper-case hex also fails, so only 32
    // lowercase hex characters pass.
    EXPECT_FALSE(is_hex32("0123456789abcdef0123456789abcd\xc3\xa9"));
}

TEST(CollectTest, CacheWaitsWithItsBoundThenHandsOutCopies) {
    std::atomic<bool> release{false};
    FingerprintCollection collection({
        .collect1 =
            [&release](char* v, std::size_t, char* r, std::size_t) {
                while (!release.load())
                    std::this_thread::sleep_for(5ms);
                std::strcpy(v, R"({"cpu":"0123456789abcdef0123456789abcdef"})");
                std::strcpy(r, "{}");
                return 1;
            },
        .collect2 = [](char*, std::uint32_t) { return std::uint32_t{0}; },
    });
    // Nobody started the collection: the reader starts it.
    auto zero = collection.get(0ns);
    ASSERT_FALSE(zero.has_value());
    EXPECT_EQ(zero.error(), "not ready after 0 ms");

    auto t0 = std::chrono::steady_clock::now();
    auto late = collection.get(1500ms);
    auto waited = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error(), "not ready after 1500 ms");
    EXPECT_GE(waited, 1500ms);

    release = true;
    // Polling with zero bounds waits until the released collector has finished.
    ASSERT_TRUE(test::wait_until([&] { return collection.get(0ns).has_value(); }));
    auto a = collection.get(0ns);
    auto b = collection.get(5s);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    // Collector 2 reports length 0, which counts as its failure.
    EXPECT_EQ(a->fp2_error, "brmr_fp2_collect failed");
    // Changing the returned copy leaves the cached result unchanged.
    a->items["cpu"] = "changed";
    EXPECT_EQ(*collection.get(0ns), *b);
}

} // namespace
} // namespace bm

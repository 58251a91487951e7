/*
 * Tests the mapping between JSON text and structs through Record specializations, each of which
 * gives a record name and a tuple of fields marked required, defaulted or optional. from_text
 * reads a record either as an object, by member name, or as an array, by field position. Every
 * refusal is a Json-kind CoreError naming the place as a slash path and the record. The tests also
 * cover plain parse plus from_value, numbers out of a double's range, how refusals quote bad
 * input, writer output order, and the invalid UTF-8 policy of to_text versus dump_checked.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "base/json.hpp"

namespace bm {
namespace {

struct Inner {
    std::string path;
    std::uint64_t size = 0;
};

// kept holds whatever JSON value appears, whole, so a number it cannot hold is refused at /kept.
struct Loose {
    bm::json::Value kept;
};

struct Outer {
    // Defaulted fields are still written by the writers, so an empty Outer shows version 1 and
    // ratio 0.5.
    std::uint32_t version = 1;
    std::vector<Inner> files;
    std::optional<std::string> note;
    std::int32_t delta = 0;
    double ratio = 0.5;
    // The uint16_t values bound what a weight may hold: 65535 reads, 65536 is refused as out of
    // range.
    std::map<std::string, std::uint16_t> weights;
};

} // namespace
} // namespace bm

// Both fields are required. In array form, ["a/b",9] fills path then size.
template <> struct bm::json::Record<bm::Inner> {
    static constexpr std::string_view name = "Inner";
    static constexpr auto fields = std::tuple{required("path", &Inner::path), required("size", &Inner::size)};
};
// Field order here is the array position and the writers' output order. The cases accept arrays of
// 2, 5 and 6 elements, but refuse 1, which stops before files, and 7, which is more than the six
// fields.
template <> struct bm::json::Record<bm::Outer> {
    static constexpr std::string_view name = "Outer";
    static constexpr auto fields = std::tuple{
        defaulted("version", &Outer::version), required("files", &Outer::files),  optional("note", &Outer::note),
        defaulted("delta", &Outer::delta),     defaulted("ratio", &Outer::ratio), defaulted("weights", &Outer::weights),
    };
};

// The single defaulted field lets `{}`-like input read while still exercising a member kept as a
// raw value.
template <> struct bm::json::Record<bm::Loose> {
    static constexpr std::string_view name = "Loose";
    static constexpr auto fields = std::tuple{defaulted("kept", &Loose::kept)};
};

namespace bm {
namespace {

struct Case {
    const char* text;
    const char* error_part; // nullptr: reads fine
};

TEST(JsonRecords, ReadingRules) {
    // The record's own object is the first level.
    const std::string deep = std::string(126, '[') + std::string(126, ']');
    // With the record's object as level one, 126 brackets reach 127 levels and read; 127 brackets
    // reach 128 and are refused.
    const std::string too_deep = std::string(127, '[') + std::string(127, ']');
    // x is an unlisted member, so it is skipped. The too_deep_member case shows that skipped
    // members are still held to the depth limit, with the path running through /x/0/0/...
    const std::string deep_member = R"({"files":[],"note":null,"weights":{},"x":)" + deep + "}";
    const std::string too_deep_member = R"({"files":[],"x":)" + too_deep + "}";
    // Whole-valued numbers written as floats (5.0, 1e2) are refused for integer fields. So is
    // 18446744073709551616, which is 2^64, one past the largest uint64, and is reported as
    // floating point. 4294967296 (2^32) overflows the uint32 version. null is accepted for the
    // optional note but refused for defaulted and required fields. A leading byte-order mark, a
    // form feed after the value, trailing text and a second value are all refused. Duplicates of
    // listed fields are refused in both forms; paths in array form use indexes, as in /1/0/path.
    const Case cases[] = {
        {R"({"files":[]})", nullptr},
        {R"({"files":[{"path":"a","size":5}],"unknown":{"a":[1,2]}})", nullptr},
        {R"({"files":[],"unknown":1,"unknown":2})", nullptr}, // unlisted duplicates are skipped
        {R"({"files":[],"note":null})", nullptr},
        {R"({"files":[],"delta":-3})", nullptr},
        {" \t\r\n{\"files\":[]} \t\r\n", nullptr},
        {R"([2,[]])", nullptr},
        {R"([2,[],"n",-1,1.5,{"a":65535}])", nullptr},
        {deep_member.c_str(), nullptr},
        {R"({})", "missing field `files` at /files in struct Outer"},
        {R"({"files":[],"files":[]})", "duplicate field `files` at /files in struct Outer"},
        {R"({"files":[{"path":"a","path":"b","size":1}]})", "duplicate field `path` at /files/0/path in struct Inner"},
        {R"({"files":[{"path":"a","size":5.0}]})",
         "invalid type: floating point `5.0`, expected an unsigned integer at /files/0/size in struct Inner"},
        {R"({"files":[{"path":"a","size":-0}]})", "expected an unsigned integer at /files/0/size"},
        {R"({"files":[{"path":"a","size":-1}]})", "expected an unsigned integer"},
        {R"({"files":[{"path":"a","size":1e2}]})", "invalid type: floating point"},
        {R"({"files":[{"path":"a","size":18446744073709551616}]})", "invalid type: floating point"},
        {R"({"version":4294967296,"files":[]})", "out of range"},
        {R"({"weights":{"a":65536},"files":[]})", "out of range"},
        {R"({"version":null,"files":[]})", "invalid type: null, expected a value for `version`"},
        {R"({"files":null})", "invalid type: null"},
        {R"({"files":[{"path":7,"size":1}]})", "invalid type: integer `7`, expected a string at /files/0/path"},
        {R"({"files":{}})", "expected an array at /files"},
        {R"("text")", "expected struct Outer at /"},
        {R"([2])", "invalid length 1, expected struct Outer with 6 elements"},
        {R"([2,[],null,0,0,{},7])", "invalid length 7, expected struct Outer with 6 elements"},
        {"\xEF\xBB\xBF{\"files\":[]}", "byte-order mark"},
        {R"({"files":[]} x)", "parse error"},
        {R"({"files":[]}{})", "parse error"},
        {"{\"files\":[]}\f", "parse error"},
        {"{\"files\":[],\"note\":\"\xFF\"}", "parse error"},
        {R"([2,[{"path":"a","path":"b","size":1}]])", "duplicate field `path` at /1/0/path in struct Inner"},
        {R"({"files":[["a",1]],"files":[]})", "duplicate field `files` at /files in struct Outer"},
        {R"([2,[{"path":"a","size":1,"z":1,"z":2}]])", nullptr}, // unlisted duplicates are skipped here too
        {too_deep_member.c_str(), "recursion limit exceeded: nesting deeper than 127 levels at /x/0/0/0/0/0/0/0/0/"},
        {"", "parse error"},
        {R"({"files":[)", "parse error"},
    };
    using namespace std::string_literals;
    // Bytes after a NUL must still be looked at: only blanks may follow the value.
    const std::string nul_cases[] = {
        "{\"files\":[]}\0"s,
        "{\"files\":[]} \0 {\"x\":1}"s,
        "{\"files\":[]}\n\0garbage"s,
    };
    // The `s` literals keep the NUL and the bytes after it inside the string. Both from_text and
    // plain parse must refuse, so neither may stop reading at the NUL.
    for (const auto& text : nul_cases) {
        auto r = json::from_text<Outer>(text);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_NE(r.error().display().find("parse error"), std::string::npos) << r.error().display();
        EXPECT_FALSE(json::parse(text).has_value());
    }
    for (const auto& c : cases) {
        auto r = json::from_text<Outer>(c.text);
        if (c.error_part == nullptr) {
            EXPECT_TRUE(r.has_value()) << c.text << " -> " << (r ? "" : r.error().display());
        } else {
            ASSERT_FALSE(r.has_value()) << c.text;
            // Every refusal here, whether syntax, type, range, depth or duplicate, has kind Json
            // and a display starting with "json: ".
            EXPECT_EQ(r.error().kind, CoreError::Kind::Json);
            EXPECT_NE(r.error().display().find(c.error_part), std::string::npos)
                << c.text << " -> " << r.error().display();
            EXPECT_TRUE(r.error().display().starts_with("json: "));
        }
    }
}

// A number beyond a double's range is refused where a record reads it, with
// the place and the record; where nothing reads it, it is skipped like any
// unlisted member. A tiny one reads as zero.
TEST(JsonRecords, NumbersOutOfRangeAreRefusedWhereRead) {
    const Case cases[] = {
        {R"({"files":[],"x":1E400})", nullptr},
        {R"({"x":[1e999,{"y":-2E+400}],"files":[],"z":1e99999999999999999999})", nullptr},
        {R"({"files":[],"ratio":1e-400})", nullptr},
        {R"({"files":[],"ratio":0.0e999})", nullptr},
        {R"({"files":[],"ratio":1E400})", "json: number `1E400` out of range at /ratio in struct Outer"},
        {R"({"files":[{"path":"a","size":1e400}]})", "number `1e400` out of range at /files/0/size in struct Inner"},
        {R"({"files":[],"note":-1E400})", "number `-1E400` out of range at /note in struct Outer"},
        {R"({"files":[],"weights":{"a\u0001/b":1E400}})", R"(out of range at /weights/a\u0001~1b in struct Outer)"},
        {R"([1,[],null,0,1E400])", "number `1E400` out of range at /4 in struct Outer"},
    };
    for (const auto& c : cases) {
        auto r = json::from_text<Outer>(c.text);
        if (c.error_part == nullptr) {
            EXPECT_TRUE(r.has_value()) << c.text << " -> " << (r ? "" : r.error().display());
            continue;
        }
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_NE(r.error().display().find(c.error_part), std::string::npos) << c.text << " -> " << r.error().display();
    }
    // A value kept whole cannot hold it; a sibling member whose name merely
    // begins like it is no concern of it.
    auto kept = json::from_text<Loose>(R"({"kept":{"a":[2,1E400]}})");
    ASSERT_FALSE(kept);
    // The record reports at the member it reads, /kept, not at the inner /kept/a/1.
    EXPECT_EQ(kept.error().display(), "json: number `1E400` out of range at /kept in struct Loose");
    // kept2 is an unlisted member and is skipped, even though its name begins with kept.
    EXPECT_TRUE(json::from_text<Loose>(R"({"kept":{"a":1},"kept2":1E400})"));
    // Read as a plain value, nothing is left unread.
    auto plain = json::parse(R"({"a":{"b":[0,1E400]}})");
    ASSERT_FALSE(plain);
    // Plain parse reads everything, so its path runs to the element itself, /a/b/1.
    EXPECT_EQ(plain.error().display(), "json: number `1E400` out of range at /a/b/1");
}

// A refusal quotes at most a short, escaped piece of what it refuses: a
// megabyte token never becomes a megabyte message, and no byte of it reaches
// the log raw.
TEST(JsonRecords, RefusalsQuoteAShortEscapedPiece) {
    // A 1 MiB token, to show that a message does not grow with its input.
    const std::string big(1 << 20, 'a');
    const std::string bidi = "\xE2\x80\xAE"; // U+202E, which turns the text after it around
    const std::string texts[] = {
        R"({"files":[],"note":")" + big + bidi + "\x01\"}", // a control character ends a long string
        R"({"files":[],"note":")" + big + bidi + "\xFF\"}", // so does an invalid byte
        R"({"files":[],"note":)" + bidi + big + "}",        // a long bad literal
        R"({"files":[],"note":7)" + big + "}",
        R"({"files":[],"ratio":1)" + std::string(1 << 20, '0') + "}", // a megabyte number out of range
        R"({"files":[{"path":"a","size":")" + bidi + big + R"("}]})", // a wrong type quotes the value
        R"({"files":[],"weights":{")" + bidi + big + R"(":70000}})",  // a long key names the place
    };
    // Each message must be under 400 characters and only printable ASCII. So U+202E, control bytes
    // and invalid bytes must all come out escaped, never raw.
    for (const auto& text : texts) {
        auto r = json::from_text<Outer>(text);
        ASSERT_FALSE(r.has_value()) << text.substr(0, 80);
        const std::string said = r.error().display();
        EXPECT_LT(said.size(), 400u) << said.substr(0, 400);
        EXPECT_TRUE(std::all_of(said.begin(), said.end(), [](char ch) { return ch >= 0x20 && ch < 0x7F; }))
            << said.substr(0, 400);
    }
    // The cut keeps the end, where the fault was found.
    auto cut = json::from_text<Outer>(R"({"files":[],"note":")" + big + bidi + "\x01\"}");
    EXPECT_NE(cut.error().display().find(R"(aaa\u202E<U+0001>')"), std::string::npos) << cut.error().display();
}

TEST(JsonRecords, ValuesLandInTheirMembers) {
    // Array form, by position: version 7, one Inner from ["a/b",9], note "hi", delta -5, ratio
    // from the integer 2, and weights with z and a.
    auto r = json::from_text<Outer>(R"([7,[["a/b",9]],"hi",-5,2,{"z":1,"a":2}])");
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->version, 7u);
    ASSERT_EQ(r->files.size(), 1u);
    EXPECT_EQ(r->files[0].path, "a/b");
    EXPECT_EQ(r->files[0].size, 9u);
    EXPECT_EQ(r->note, "hi");
    EXPECT_EQ(r->delta, -5);
    // An integer in the text is accepted for the double field and compares equal to 2.0.
    EXPECT_EQ(r->ratio, 2.0);
    EXPECT_EQ(r->weights.at("a"), 2);
}

// Plain parse keeps the last of two duplicate members instead of refusing them, so from_value sees
// only the second files array.
TEST(JsonRecords, ParsedValueSeesLastDuplicate) {
    auto v = json::parse(R"({"files":[{"path":"a","size":1}],"files":[{"path":"b","size":2}]})");
    ASSERT_TRUE(v);
    auto r = json::from_value<Outer>(*v);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->files.at(0).path, "b");
}

TEST(JsonRecords, WritersKeepFieldOrderAndSortMaps) {
    Outer o;
    o.files = {{"x", 3}};
    o.weights = {{"b", 1}, {"a", 2}};
    // Members come out in Record field order, not by name. The empty optional note is written as
    // null, and weights lists a before b.
    EXPECT_EQ(
        json::to_text(o),
        R"({"version":1,"files":[{"path":"x","size":3}],"note":null,"delta":0,"ratio":0.5,"weights":{"a":2,"b":1}})");
    Outer empty;
    // Pretty output indents by two spaces and writes empty containers as [] and {} on one line.
    EXPECT_EQ(json::to_pretty(empty), "{\n  \"version\": 1,\n  \"files\": [],\n  \"note\": null,\n  \"delta\": 0,\n"
                                      "  \"ratio\": 0.5,\n  \"weights\": {}\n}");
}

TEST(JsonRecords, WritersReplaceInvalidUtf8UnlessChecked) {
    Outer o;
    o.note = std::string("a\xFF");
    // to_text writes the 0xFF byte as U+FFFD, the bytes EF BF BD, rather than failing.
    EXPECT_NE(json::to_text(o).find("a\xEF\xBF\xBD"), std::string::npos);
    // dump_checked refuses the same value with a Json error instead of replacing the byte.
    auto checked = json::dump_checked(json::to_value(o));
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind, CoreError::Kind::Json);
}

} // namespace
} // namespace bm

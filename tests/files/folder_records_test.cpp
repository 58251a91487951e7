/*
 * Checks how the three folder records are read from JSON and written back: the verify cache, the
 * part state of a partly downloaded file, and the managed info. The first test runs one table of
 * accepted and rejected texts through the three parsers. The second test pins the exact written
 * text of each record and reads it back. Each parser returns a result that is either a value or an
 * error with a display string, and that string is shown when a row fails. A last test checks
 * lowercasing of UTF-8 text.
 */
#include <gtest/gtest.h>

#include "base/unicode.hpp"
#include "files/folder_records.hpp"

namespace bm {
namespace {

// In the cache rows, an unknown key or a null release is accepted. A null files, a missing
// mtime_ns or a negative size is rejected. A file entry may be a three-element array in place of
// an object, but a two-element array is rejected.
TEST(FolderRecords, ReadingTable) {
    enum Kind { Cache, Part, Managed };
    struct Case {
        Kind kind;
        const char* text;
        bool ok;
    };
    // Part rows need a done list: a list of numbers is rejected and an empty list passes. Managed
    // rows need launcher_version, reject a null files and accept a null source.
    const Case cases[] = {
        {Cache, "{}", true},
        {Cache, R"({"files":null})", false},
        {Cache, R"({"files":{},"release":null})", true},
        {Cache, R"({"files":{"a":{"size":1,"sha256":"x"}}})", false},               // no mtime_ns
        {Cache, R"({"files":{"a":{"size":-1,"mtime_ns":1,"sha256":"x"}}})", false}, // negative size
        {Cache, R"({"files":{"a":[1,2]}})", false},
        {Cache, R"({"files":{"a":[1,2,"x"]},"junk":[{}]})", true},
        {Part, R"({"size":1,"sha256":"x","chunk_size":1})", false},
        {Part, R"({"size":1,"sha256":"x","chunk_size":1,"done":[1]})", false},
        {Part, R"({"size":1,"sha256":"x","chunk_size":1,"done":[]})", true},
        {Part, R"([1,"x",1])", false},
        {Managed, R"({"completed_at":5,"launcher_version":"0.1.0"})", true},
        {Managed, R"({"completed_at":5})", false},
        {Managed, R"({"completed_at":5,"launcher_version":"0.1.0","files":null})", false},
        {Managed, R"({"source":null,"completed_at":5,"launcher_version":"0.1.0"})", true},
        {Managed, R"([null,5])", false},
    };
    for (const auto& c : cases) {
        bool ok = false;
        std::string err;
        // Generic so that one lambda fits the three different result types. It keeps the error
        // text only on failure, for the EXPECT message.
        auto note = [&](const auto& r) {
            ok = r.has_value();
            if (!r) err = r.error().display();
        };
        switch (c.kind) {
        case Cache: note(parse_verify_cache(c.text)); break;
        case Part: note(parse_part_state(c.text)); break;
        case Managed: note(parse_managed_info(c.text)); break;
        }
        EXPECT_EQ(ok, c.ok) << c.text << " " << err;
    }
    // Beyond being rejected, the short array form must say how many elements the struct needs.
    auto short_array = parse_managed_info("[null,5]");
    ASSERT_FALSE(short_array);
    EXPECT_NE(short_array.error().display().find("struct ManagedInfo with 5 elements"), std::string::npos);
}

TEST(FolderRecords, WrittenForms) {
    VerifyCache c;
    // Even an empty cache writes both keys, with release as null.
    EXPECT_EQ(*verify_cache_to_json(c), R"({"files":{},"release":null})");
    c.files["a/b.pak"] = {7, 123, "ab"};
    c.release = "r9";
    EXPECT_EQ(*verify_cache_to_json(c),
              R"({"files":{"a/b.pak":{"size":7,"mtime_ns":123,"sha256":"ab"}},"release":"r9"})");
    // Reading back the written text must keep mtime_ns intact.
    auto back = parse_verify_cache(*verify_cache_to_json(c));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->files.at("a/b.pak").mtime_ns, 123u);

    // Fields are size, sha256, chunk_size and done, and done is written as a JSON array of
    // booleans.
    PartState s{10, "ff", 4, {true, false, true}};
    EXPECT_EQ(*part_state_to_json(s), R"({"size":10,"sha256":"ff","chunk_size":4,"done":[true,false,true]})");
    EXPECT_EQ(parse_part_state(*part_state_to_json(s))->done, s.done);

    // Managed info is pretty-printed with two-space indentation, unlike the compact forms above,
    // and a nullopt source is written as null.
    ManagedInfo adopted{std::nullopt, 1700000000, std::string(kManagedLauncherVersion), 0, 0};
    EXPECT_EQ(*managed_info_to_json(adopted), "{\n  \"source\": null,\n  \"completed_at\": 1700000000,\n"
                                              "  \"launcher_version\": \"0.1.0\",\n  \"files\": 0,\n  \"bytes\": 0\n}");
    auto m = parse_managed_info(*managed_info_to_json(adopted));
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->source);
    EXPECT_EQ(m->completed_at, 1700000000u);

    // A path whose bytes are not valid UTF-8 makes writing fail with this exact text, so no JSON
    // is produced.
    ManagedInfo bad = adopted;
    bad.source = std::filesystem::path("/games/\xff\xfe");
    auto r = managed_info_to_json(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "path contains invalid UTF-8 characters");
}

// The output can be longer or shorter than the input in bytes, and the two sigma rows check that
// the same capital lowers differently depending on where it stands in the word.
TEST(UnicodeLower, FullMapping) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"ABC/x.PAK", "abc/x.pak"},
        {"\xC3\x84\xC3\x96", "\xC3\xA4\xC3\xB6"},                 // ÄÖ
        {"\xC4\xB0", "i\xCC\x87"},                                // İ -> i + combining dot
        {"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"},                 // ΟΣ -> ος (final sigma)
        {"\xCE\xA3\xCE\x9F", "\xCF\x83\xCE\xBF"},                 // ΣΟ -> σο
        {"\xD0\x96", "\xD0\xB6"},                                 // Ж
        {"\xE2\x84\xAA", "k"},                                    // Kelvin sign
        {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                 // Deseret
        {"\xE6\xB8\xB8\xE6\x88\x8F", "\xE6\xB8\xB8\xE6\x88\x8F"}, // CJK unchanged
        {"A\xFF"
         "B",
         "a\xFF"
         "b"}, // invalid byte kept
    };
    for (const auto& c : cases)
        EXPECT_EQ(to_lower_full(c.in), c.out) << c.in;
}

} // namespace
} // namespace bm

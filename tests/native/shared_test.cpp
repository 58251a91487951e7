// The routines both collectors share.

#include "builders.hpp"
#include "shared.hpp"

#include <gtest/gtest.h>

#include <cwchar>
#include <string>

namespace bm::fp {
namespace {

using test::SmbiosBuilder;

// The capacity counts the terminating NUL. With capacity 5, "{abcd" needs 6 bytes and fails, yet
// what fits of the piece, "{abc", is still written.
TEST(JsonBuf, AppendFitsExactlyAndFailsForGoodOneByteShort) {
    struct Row {
        std::size_t capacity;
        int ok;
        const char* text;
    };
    // "{" is there already; appending "abcd" needs 4 bytes and the NUL.
    for (const Row row : {Row{6, 1, "{abcd"}, Row{5, 0, "{abc"}, Row{7, 1, "{abcd"}}) {
        char data[16];
        // Filling with 'X' makes a missing NUL show up in the string comparison.
        std::memset(data, 'X', sizeof data);
        JsonBuf buf = json_buf_wrap(data, row.capacity);
        json_buf_appendf(buf, "{");
        json_buf_appendf(buf, "%s", "abcd");
        EXPECT_EQ(buf.ok, row.ok) << row.capacity;
        EXPECT_STREQ(data, row.text) << row.capacity;
        EXPECT_EQ(buf.length, row.ok ? 5u : 1u) << "a failed append leaves the length";
    }
}

// The first append fails while the buffer is still empty. ok stays 0 from then on, so the one-byte
// append is refused even though it would fit.
TEST(JsonBuf, NothingIsAppendedAfterAFailureEvenWhatWouldFit) {
    char data[8];
    JsonBuf buf = json_buf_wrap(data, sizeof data);
    json_buf_appendf(buf, "%s", "0123456789");
    json_buf_appendf(buf, "%s", "a");
    EXPECT_EQ(buf.ok, 0);
    EXPECT_EQ(buf.length, 0u);
    EXPECT_STREQ(data, "0123456") << "the cut piece stays, NUL-terminated at the buffer's end";
}

TEST(Formatting, SnprintfCutsAndReportsTheWholeLength) {
    char out[4];
    // Like C snprintf, it reports the full length it wanted (6) and keeps only 3 characters plus
    // the NUL.
    EXPECT_EQ(fp_snprintf(out, sizeof out, "%s", "abcdef"), 6);
    EXPECT_STREQ(out, "abc");
    wchar_t wide[40];
    EXPECT_EQ(fp_swprintf(wide, 40, L"\\\\.\\PhysicalDrive%d", 15), 19);
    EXPECT_EQ(std::wstring(wide), L"\\\\.\\PhysicalDrive15");
    // Unlike the narrow version, a wide text that is cut returns -1 instead of the wanted length.
    EXPECT_EQ(fp_swprintf(wide, 4, L"%ls", L"toolong"), -1) << "a wide text that does not fit is an error";
}

// Both collectors' placeholder tests must agree on every row. Case, leading blanks and tabs, and
// trailing blanks and dots are ignored, but the whole entry must match, so "N/A1" and "to be
// filled" stay real. A single byte repeated counts from four bytes, as "ffff" shows, while "AAA"
// is too short.
TEST(Placeholder, TableEntriesInAnyDressAreCaughtAndRealSerialsAreNot) {
    struct Row {
        const char* text;
        int placeholder;
    };
    const Row rows[] = {
        {"TO BE FILLED BY O.E.M.", 1},
        {"  \tTo Be Filled By O.E.M", 1},
        {"  n/a.", 1},
        {"Default String  ", 1},
        {"None None", 1},
        {"123456789", 1},
        {"0", 1},
        {"AAAAAAAA", 1},
        {"ffff", 1},
        {" . .\t", 1}, // only blanks, tabs and dots: the empty entry
        {"AAA", 0},    // too short for the repeated-byte rule
        {"abc", 0},
        {"S3Z1NB0K123456", 0},
        {"N/A1", 0},
        {"to be filled", 0},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(fp1_is_placeholder(row.text), row.placeholder) << '"' << row.text << '"';
        EXPECT_EQ(fp2_is_placeholder(row.text), row.placeholder) << '"' << row.text << '"';
    }
}

// After the two leading blanks, only the first 95 bytes are looked at. There they are all 'x', so
// the "yz" beyond them is never seen. With 94 x's, the 'y' falls inside the window and the text
// stops being one repeated byte.
TEST(Placeholder, OnlyTheFirst95BytesAfterTheBlanksCount) {
    const std::string repeated(95, 'x');
    EXPECT_EQ(fp1_is_placeholder(("  " + repeated + "yz").c_str()), 1);
    EXPECT_EQ(fp1_is_placeholder((std::string(94, 'x') + "yz").c_str()), 0);
}

TEST(Serial, NormalisingTrimsUppercasesAndCuts) {
    char out[160];
    // Leading blanks and tabs go, as does the trailing run of dots and blanks; the rest is
    // uppercased.
    normalise_serial("  \twd-123. . ", 159, out, sizeof out);
    EXPECT_STREQ(out, "WD-123");
    // The second argument caps the length, so only three characters are kept.
    normalise_serial("abcdef", 3, out, sizeof out);
    EXPECT_STREQ(out, "ABC");
    // serial_usable rejects both the empty text and any placeholder.
    EXPECT_FALSE(serial_usable(""));
    EXPECT_FALSE(serial_usable("N/A"));
    EXPECT_TRUE(serial_usable("WD-123"));
}

TEST(Description, PrintableAsciiWithoutQuotesOrBackslashesAndNoTrailingBlanks) {
    char slot[kDescriptionSize];
    description_rule("Model \"X\"\\2 \xC3\xA9  ", slot);
    // Each quote, each backslash and each byte outside printable ASCII becomes '_', so the
    // two-byte é gives "__". The two trailing blanks are dropped.
    EXPECT_STREQ(slot, "Model _X__2 __");
    description_rule(std::string(80, 'a').c_str(), slot);
    // The slot keeps at most 63 characters.
    EXPECT_EQ(std::string(slot), std::string(63, 'a'));
}

TEST(Hash, KnownAnswersUnderBothPrefixes) {
    // printf 'qzvm-hh1|disk|WD-123' | sha256sum | cut -c1-32
    EXPECT_EQ(test::hash1("disk", "WD-123"), "0174379d225f2b39c1cd658030ae05aa");
    // printf 'qzvm-hh2|disk_prop|WD-123' | sha256sum | cut -c1-32
    EXPECT_EQ(test::hash2("disk_prop", "WD-123"), "54d5daaeb17b59c1ea001dd6e1c4fdf3");
    // The prefix is part of the hashed text, so the same kind and value hash differently under the
    // two collectors.
    EXPECT_NE(test::hash1("disk", "WD-123"), test::hash2("disk", "WD-123"));
}

TEST(ReasonEscaping, QuotesControlBytesAndTheSixtyByteCut) {
    struct Row {
        std::string reason, escaped;
    };
    const Row rows[] = {
        {"say \"hi\"\\", "say \\\"hi\\\"\\\\"},
        {"tab\there", "tab\\u0009here"},
        {std::string(70, 'r'), std::string(60, 'r')},
        // Cut after a complete two-byte character: that character goes too.
        {std::string(58, 'a') + "\xC3\xA9" + "zz", std::string(58, 'a')},
        // Cut inside a three-byte character: its lead and continuation go.
        {std::string(59, 'a') + "\xE2\x82\xAC", std::string(59, 'a')},
        // Not cut: a final multi-byte character stays.
        {"caf\xC3\xA9", "caf\xC3\xA9"},
    };
    for (const Row& row : rows) {
        char out[1200];
        // 1200 bytes leave room for the 60 kept input bytes even if every one is escaped.
        escape_reason(row.reason.c_str(), out, sizeof out);
        EXPECT_EQ(std::string(out), row.escaped) << row.reason;
    }
}

// sort_unique_hashes sorts in place, moves the distinct hashes to the front, and returns their
// count. Slots past the count are not checked.
TEST(Hashes, SortedWithoutRepeats) {
    HashSlot slots[4] = {"cc", "aa", "cc", "bb"};
    ASSERT_EQ(sort_unique_hashes(slots, 4), 3);
    EXPECT_STREQ(slots[0], "aa");
    EXPECT_STREQ(slots[1], "bb");
    EXPECT_STREQ(slots[2], "cc");
}

TEST(SmbiosAccess, FindsStructuresAndStringsWithinTheTable) {
    const auto table = SmbiosBuilder()
                           .bios("Vendor", "V1", "Date")
                           .system(test::uuid_bytes(1), "Product", "Serial")
                           .board("", "", "")
                           .end()
                           .table();
    std::uint8_t len = 0;
    // The system structure is the second in the table; len receives its formatted length.
    const long sys = smbios_find_structure(table.data(), table.size(), 1, &len);
    ASSERT_GE(sys, 0);
    EXPECT_EQ(len, 25);
    char out[160];
    struct Row {
        unsigned number;
        const char* text;
    };
    // String numbers count from 1. Number 0, and any number past the structure's strings, give an
    // empty text.
    for (const Row row : {Row{0, ""}, Row{1, "Maker"}, Row{2, "Product"}, Row{3, "Serial"}, Row{4, ""}, Row{200, ""}}) {
        smbios_get_string(table.data(), table.size(), static_cast<std::size_t>(sys), len, row.number, out, sizeof out);
        EXPECT_STREQ(out, row.text) << row.number;
    }
    smbios_get_string(table.data(), table.size(), static_cast<std::size_t>(sys), len, 2, out, 4);
    EXPECT_STREQ(out, "Pro") << "cut to the destination";
    // The board structure's strings are all empty, and it is still found.
    EXPECT_GE(smbios_find_structure(table.data(), table.size(), 2, &len), 0) << "an empty string set";
    // No memory structure exists; the search ends at the end-of-table structure instead of reading
    // further.
    EXPECT_EQ(smbios_find_structure(table.data(), table.size(), 17, &len), -1) << "stops at type 127";
}

TEST(SmbiosAccess, BrokenTablesEndTheSearch) {
    auto table = SmbiosBuilder().bios("V", "1", "D").system(test::uuid_bytes(1), "P", "S").table();
    std::uint8_t len = 0;
    auto short_length = table;
    // A formatted length under the 4-byte header ends the whole search at the first structure,
    // even though the wanted one comes later.
    short_length[1] = 3; // the first structure's formatted length below 4
    EXPECT_EQ(smbios_find_structure(short_length.data(), short_length.size(), 1, &len), -1);
    // The wanted structure reaches past the table's end.
    const long sys = smbios_find_structure(table.data(), table.size(), 1, &len);
    // The table is cut 20 bytes into the 25-byte system structure, so it is not returned.
    EXPECT_EQ(smbios_find_structure(table.data(), static_cast<std::size_t>(sys) + 20, 1, &len), -1);
    // A string set that never ends: the string stops at the table's end.
    std::vector<std::uint8_t> endless = {1, 4, 0, 0, 'a', 'b', 'c'};
    char out[16];
    smbios_get_string(endless.data(), endless.size(), 0, 4, 1, out, sizeof out);
    EXPECT_STREQ(out, "abc");
    smbios_get_string(endless.data(), endless.size(), 0, 4, 2, out, sizeof out);
    // The second string would start at the table's end, so it is empty.
    EXPECT_STREQ(out, "");
}

} // namespace
} // namespace bm::fp

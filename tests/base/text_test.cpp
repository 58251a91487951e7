#include <gtest/gtest.h>

#include "base/text.hpp"

namespace bm {
namespace {

// The two white-space sets: Unicode White_Space for text people and servers
// write, ASCII's for protocol fields, where a byte above 0x7F is data.
TEST(Text, TrimRemovesTheWhiteSpaceOfItsSetAtBothEnds) {
    const struct {
        std::string_view in;
        std::string_view unicode;
        std::string_view ascii;
    } rows[] = {
        {"", "", ""},
        {" \t\r\n", "", ""},
        {" \t a b \r\n", "a b", "a b"},
        {"\v\fx\f\v", "x", "x"},
        // No-break space, ideographic space, next line: Unicode only.
        {"\xC2\xA0x\xE3\x80\x80", "x", "\xC2\xA0x\xE3\x80\x80"},
        {"\xC2\x85 x", "x", "\xC2\x85 x"},
        // A lone byte 0xA0 (Latin-1's no-break space) is no character.
        {"\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0"},
        {" \xA0 ", "\xA0", "\xA0"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::PrintToString(std::string(r.in)));
        EXPECT_EQ(trim_white_space(r.in), r.unicode);
        EXPECT_EQ(trim_white_space(r.in, WhiteSpace::Ascii), r.ascii);
    }
}

TEST(Text, QuotedListEscapesQuotesAndBackslashesInItsItems) {
    EXPECT_EQ(quoted_list({}), "[]");
    EXPECT_EQ(quoted_list({"api.example.cn"}), R"(["api.example.cn"])");
    EXPECT_EQ(quoted_list({"a.dll", R"(b"c\d.dll)", ""}), R"(["a.dll", "b\"c\\d.dll", ""])");
}

} // namespace
} // namespace bm

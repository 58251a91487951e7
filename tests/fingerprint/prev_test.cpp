/*
 * Tests read_prev and write_prev on their own, with no version check. A record is read from an
 * object or a three-element array, and extra members are dropped. A missing, null or non-object
 * snap, a v or at that is not a non-negative integer, duplicate keys and a short array are all
 * rejected. write_prev emits compact text with snap keys in byte order.
 */
#include <gtest/gtest.h>

#include "fingerprint/prev.hpp"

namespace {

TEST(PrevRecord, SnapNamesComeBackInByteOrderAndExtraMembersAreDropped) {
    auto prev = bm::read_prev(R"({"v":1,"at":1700000000,"snap":{"b":["x",1],"a":"y","B":{"k":null}},"note":true})");
    ASSERT_TRUE(prev) << prev.error().display();
    EXPECT_EQ(prev->v, 1u);
    EXPECT_EQ(prev->at, 1700000000u);
    // B sorts before a because the order is by bytes; note is gone and the text reads back to an
    // equal record.
    EXPECT_EQ(bm::write_prev(*prev), R"({"v":1,"at":1700000000,"snap":{"B":{"k":null},"a":"y","b":["x",1]}})");
    EXPECT_EQ(bm::read_prev(bm::write_prev(*prev)).value(), *prev);
}

TEST(PrevRecord, ReadingRules) {
    struct Case {
        const char* text;
        bool ok;
    };
    // v 2 is accepted here; only the store turns a copy away for its version.
    const Case cases[] = {
        {R"({"v":1,"at":0,"snap":{}})", true},
        {R"({"v":2,"at":5,"snap":{"a":"b"}})", true},
        {R"([1,2,{"a":"b"}])", true},
        {R"({"v":1,"at":5})", false},
        {R"({"v":1,"at":5,"snap":null})", false},
        {R"({"v":1,"at":5,"snap":[]})", false},
        {R"({"v":1.0,"at":5,"snap":{}})", false},
        {R"({"v":1,"at":-1,"snap":{}})", false},
        {R"({"v":1,"at":1.5,"snap":{}})", false},
        {R"({"v":1,"v":1,"at":1,"snap":{}})", false},
        {R"([1,2])", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = bm::read_prev(c.text);
        EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().display());
    }
    auto short_array = bm::read_prev("[1,2]");
    ASSERT_FALSE(short_array);
    // The error for a short array names the three elements a Prev needs.
    EXPECT_NE(short_array.error().text.find("struct Prev with 3 elements"), std::string::npos)
        << short_array.error().text;
}

} // namespace

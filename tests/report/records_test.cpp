/*
 * Tests that each report Kind round-trips through kind_text and kind_from_text, that
 * kind_from_text accepts only the exact lower-case texts, and that a default ReportRequest keeps
 * no game folder, diagnostics on and the Hang kind.
 */
#include <gtest/gtest.h>

#include "report/records.hpp"

namespace bm {
namespace {

TEST(ReportKind, OnlyTheFourLowerCaseTextsAreKinds) {
    for (const Kind kind : {Kind::Hang, Kind::Crash, Kind::Login, Kind::Other})
        EXPECT_EQ(kind_from_text(kind_text(kind)), kind) << kind_text(kind);
    EXPECT_EQ(kind_text(Kind::Hang), "hang");
    EXPECT_EQ(kind_text(Kind::Other), "other");
    for (const char* text : {"Hang", "HANG", " hang", "hang ", "", "crash\n"})
        EXPECT_FALSE(kind_from_text(text)) << text;
    // The explicit length keeps the NUL, so "hang" followed by NUL must be rejected rather than
    // read up to the NUL.
    EXPECT_FALSE(kind_from_text(std::string_view("hang\0", 5)));
}

TEST(ReportRequest, NoGameFolderKeepsEveryOtherField) {
    ReportRequest request;
    request.note = "note";
    // An empty relay_ip stays a present empty value, distinct from none.
    request.relay_ip = "";
    EXPECT_FALSE(request.game_dir);
    EXPECT_EQ(request.relay_ip, std::optional<std::string>(""));
    EXPECT_TRUE(request.with_diagnostics);
    EXPECT_EQ(request.kind, Kind::Hang);
}

} // namespace
} // namespace bm

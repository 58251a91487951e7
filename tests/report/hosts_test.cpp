// Which hosts-file lines a problem report carries.
#include "report/hosts.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace bm {
namespace {

using Lines = std::vector<std::string>;

// Each case runs hosts_lines over its text with the two domains below. Matching ignores case and
// finds a domain anywhere in a line, so "xapi.example.test.evil" is kept. Lines are trimmed at
// both ends of tabs, carriage returns and ideographic spaces. Comment lines are matched like any
// other, blank lines give nothing, and a last line with no line feed still counts.
TEST(HostsLines, SelectionTable) {
    const std::vector<std::string> domains{".calderine.cn", "api.example.test"};
    struct Case {
        const char* name;
        std::string text;
        // The exact lines expected back, in file order.
        Lines kept;
    };
    const std::vector<Case> cases{
        {"capitals kept", "10.0.0.1 API.CALDERINE.CN\n", {"10.0.0.1 API.CALDERINE.CN"}},
        {"tabs and carriage return trimmed", "\t\t1.2.3.4 a.calderine.cn\r\n", {"1.2.3.4 a.calderine.cn"}},
        {"ideographic space trimmed", "\u30001.2.3.4 a.calderine.cn\u3000", {"1.2.3.4 a.calderine.cn"}},
        {"comments count", "# 1.2.3.4 a.calderine.cn\n127.0.0.1 localhost\n", {"# 1.2.3.4 a.calderine.cn"}},
        {"inside longer names", "1.1.1.1 xapi.example.test.evil\n", {"1.1.1.1 xapi.example.test.evil"}},
        {"white space only", " \t\r\n\n   \n", {}},
        {"no line feed, no match", "127.0.0.1 localhost", {}},
        {"no final line feed", "a\n9.9.9.9 calderine.cn", {"9.9.9.9 calderine.cn"}},
        {"file order", "2 b.calderine.cn\n1 api.example.test\n", {"2 b.calderine.cn", "1 api.example.test"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hosts_lines(c.text, domains), c.kept) << c.name;
}

// Leading dots and case are dropped from a domain before comparing, so "..CALDERINE.cn" selects
// what "calderine.cn" does. A domain that is empty or only dots selects nothing, and so does an
// empty list.
TEST(HostsLines, DomainsAreComparedWithoutLeadingDotsOrCase) {
    const std::string text = "1 a.calderine.cn\n2 b.example\n3 CALDERINE.CN\n";
    EXPECT_EQ(hosts_lines(text, {"..CALDERINE.cn"}), hosts_lines(text, {"calderine.cn"}));
    EXPECT_EQ(hosts_lines(text, {"calderine.cn"}), (Lines{"1 a.calderine.cn", "3 CALDERINE.CN"}));
    EXPECT_TRUE(hosts_lines(text, {"...", ""}).empty());
    EXPECT_TRUE(hosts_lines(text, {}).empty());
}

// 150 lines all match, so the cap decides: the first hundred in file order are kept, h0 through
// h99, and h100 to h149 are dropped.
TEST(HostsLines, AtMostAHundredInFileOrder) {
    std::string text;
    for (int i = 0; i < 150; ++i)
        text += fmt::format("10.0.0.{} h{}.calderine.cn\n", i % 250, i);
    const auto kept = hosts_lines(text, {".calderine.cn"});
    ASSERT_EQ(kept.size(), kMaxHostsLines);
    EXPECT_EQ(kept.front(), "10.0.0.0 h0.calderine.cn");
    EXPECT_EQ(kept.back(), "10.0.0.99 h99.calderine.cn");
}

// The only matching line is the 10,000th, so the whole of a long file is read. A file with bytes
// the reader rejects gives no lines, though its first line matches, and a missing file also gives
// none.
TEST(HostsLines, LargeOrBrokenFilesGiveAClearAnswer) {
    test::TempDir tmp;
    std::string big;
    for (int i = 0; i < 10'000; ++i)
        big += i == 9'999 ? "10.9.9.9 api.calderine.cn\n" : fmt::format("127.0.0.{} local{}\n", i % 250, i);
    const auto domains = report_hosts_domains("api.example.test");
    // The built-in report domains match "api.calderine.cn", so the last line is found with only
    // the server host given.
    EXPECT_EQ(read_hosts_lines(tmp.write("big", big), domains), Lines{"10.9.9.9 api.calderine.cn"});
    EXPECT_TRUE(read_hosts_lines(tmp.write("broken", "1.2.3.4 a.calderine.cn\n\xff\xfe\n"), domains).empty());
    EXPECT_TRUE(read_hosts_lines(tmp / "missing", domains).empty());
}

// The built-in list comes back as it is, and a given server host is added last, keeping its port
// as written.
TEST(HostsLines, ReportDomainsEndWithTheServersHost) {
    const auto plain = report_hosts_domains(std::nullopt);
    EXPECT_EQ(plain.size(), std::size(kReportHostsDomains));
    const auto with = report_hosts_domains("api.example.test:8443");
    ASSERT_EQ(with.size(), plain.size() + 1);
    EXPECT_EQ(with.back(), "api.example.test:8443");
}

// The inner block ends the first ScopedEnv, restoring SystemRoot before the unset case runs.
TEST(HostsFilePath, UnderTheSystemRootWhenSet) {
    {
        test::ScopedEnv root("SystemRoot", "D:\\Win");
        EXPECT_EQ(hosts_file_path(), std::filesystem::path("D:\\Win") / "System32" / "drivers" / "etc" / "hosts");
    }
    // A null value unsets the variable, and the path falls back to /etc/hosts.
    test::ScopedEnv none("SystemRoot", nullptr);
    EXPECT_EQ(hosts_file_path(), std::filesystem::path("/etc/hosts"));
}

} // namespace
} // namespace bm

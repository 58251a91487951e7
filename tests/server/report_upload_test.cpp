/*
 * Tests report submission. A zip archive on disk is POSTed as the raw request body to the report
 * endpoint, with the metadata as base64 JSON in a header and an optional access token. The
 * server's JSON envelope is turned into a report code or an error. A progress callback receives
 * bytes sent and the total as ProgressReader streams the body. The tests check body and header
 * contents, exact header order, an empty or missing archive, a read fault mid-upload injected
 * through the filesystem fault hook, and how each kind of reply maps to a result or a displayed
 * error.
 */
#include "server/report_upload.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include <openssl/evp.h>

#include "platform/fs.hpp"
#include "support/fs_faults.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
using bm::ApiClient;
using bm::CoreError;
using bm::ReportMeta;
using bm::test::HttpServer;
using bm::test::RawServer;

namespace {

// Decodes the meta header back to text so it can be compared with the expected JSON. The output
// buffer is as long as the input, which is enough because decoding turns four characters into
// three bytes.
std::string unbase64(const std::string& b64) {
    std::string out(b64.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    const std::size_t pad = b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0; // decoded as zero bytes
    // EVP_DecodeBlock returns a multiple of three, so for input ending in == the count n is two
    // more than the real length.
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

// Gives deterministic content so a byte-for-byte comparison catches reordered or lost chunks; for
// example, byte 1 is (1*131+7)%256 = 138.
std::string bytes(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + 7) % 256);
    return s;
}

// The note mixes German, an em dash and Chinese to check that non-ASCII text survives the JSON and
// base64 encoding. The members of info come in reverse order, so the expected header shows that
// keys get sorted.
ReportMeta sample_meta() {
    ReportMeta m;
    m.kind = "crash";
    m.note = "Spiel stürzt ab — 游戏崩溃";
    m.client_version = "26.1115.1";
    m.game_version = "r42";
    m.info = *bm::json::parse(R"({"z":1,"a":[true]})");
    return m;
}

// Starts from the report agent's own options and only shortens the connect and idle timeouts to 5
// s, so a stalled exchange fails the test quickly.
bm::platform::HttpAgentOptions fast() {
    auto o = bm::report_agent_options();
    o.connect_timeout = 5s;
    o.idle_timeout = 5s;
    return o;
}

// An accepted reply: e is NONE and d carries the report code.
const char* kAccepted = R"({"e":"NONE","d":{"code":"R-123"}})";

} // namespace

TEST(ReportUpload, BodyEqualsTheArchiveAndMetaDecodesToSortedJson) {
    bm::test::TempDir tmp;
    const std::string content = bytes(300'000);
    const auto archive = tmp.write("report.zip", content);
    HttpServer srv;
    srv.reply("/launcher/api/report", 200, kAccepted);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    auto code = bm::submit_report(
        ApiClient(srv.base() + "/"), std::string("tok"), archive, sample_meta(),
        [&](std::uint64_t s, std::uint64_t t) { calls.emplace_back(s, t); }, fast());
    ASSERT_TRUE(code) << code.error().display();
    EXPECT_EQ(*code, "R-123");

    ASSERT_EQ(srv.request_count(), 1u);
    const auto req = srv.requests()[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.body, content);
    EXPECT_EQ(req.header("content-type"), "application/zip");
    // content-length is the archive size, 300000, sent up front.
    EXPECT_EQ(req.header("content-length"), "300000");
    EXPECT_EQ(req.header("x-access-token"), "tok");
    EXPECT_TRUE(req.header("user-agent")->starts_with("BrightMere-Launcher/"));
    // None of these launcher identity headers may be sent with a report.
    for (const char* absent : {"x-launcher-version", "x-launcher-instance", "x-game-release", "x-game-sync"})
        EXPECT_FALSE(req.has_header(absent)) << absent;
    const std::string meta = *req.header("x-report-meta");
    // The header holds only base64 characters, with no line breaks.
    EXPECT_EQ(meta.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    // Keys come out sorted at every level: kind follows info, and a precedes z inside info. The
    // non-ASCII note is kept as UTF-8 rather than escaped.
    EXPECT_EQ(unbase64(meta), R"({"client_version":"26.1115.1","game_version":"r42","info":{"a":[true],"z":1},)"
                              R"("kind":"crash","note":"Spiel stürzt ab — 游戏崩溃"})");
    ASSERT_FALSE(calls.empty());
    // The last progress call reports the whole archive as sent.
    EXPECT_EQ(calls.back(), std::make_pair(std::uint64_t{300'000}, std::uint64_t{300'000}));
}

TEST(ReportUpload, HeadersInOrderTokenLastAndEmptyArchive) {
    bm::test::TempDir tmp;
    const auto archive = tmp.write("empty.zip", "");
    // A raw server lets the exact bytes of each request head be examined, including the case and
    // order of header names; it gives both requests the same acceptance.
    RawServer raw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(std::strlen(kAccepted)) +
                  "\r\nConnection: close\r\n\r\n" + kAccepted);
    for (bool with_token : {true, false}) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
        auto code = bm::submit_report(
            ApiClient(raw.url("")), with_token ? bm::Token("tok") : std::nullopt, archive, sample_meta(),
            [&](std::uint64_t s, std::uint64_t t) { calls.emplace_back(s, t); }, fast());
        ASSERT_TRUE(code) << code.error().display();
        // Nothing to read, yet the end of the upload is still reported.
        EXPECT_EQ(calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}}));
    }
    // Both uploads must have arrived before their heads are read.
    ASSERT_TRUE(raw.wait_for_requests(2));
    for (int i = 0; i < 2; ++i) {
        const auto lines = bm::test::head_lines(raw.received()[i]);
        EXPECT_EQ(lines[0], "POST /launcher/api/report HTTP/1.1");
        std::vector<std::string> names;
        for (std::size_t k = 1; k < lines.size(); ++k)
            names.push_back(lines[k].substr(0, lines[k].find(':')));
        // The order and letter case are exact: Host, User-Agent and Accept-Encoding come first,
        // then the lower-case report headers. x-access-token comes last, and only when a token is
        // given.
        std::vector<std::string> want = {"Host",         "User-Agent",     "Accept-Encoding", "accept",
                                         "content-type", "content-length", "x-report-meta"};
        if (i == 0) want.push_back("x-access-token");
        EXPECT_EQ(names, want);
        // Index 0 is the request line, so index 6 is the sixth header, content-length.
        EXPECT_EQ(lines[6], "content-length: 0");
        // An empty archive leaves no body after the blank line that ends the head.
        EXPECT_TRUE(raw.received()[i].ends_with("\r\n\r\n"));
    }
}

TEST(ReportUpload, ProgressReaderCountsEveryRead) {
    bm::test::TempDir tmp;
    const auto archive = tmp.write("r.zip", bytes(20'000));
    std::vector<std::uint64_t> totals;
    // Each read reports the running count. Three reads give 8192, 16384 and 20000, and the final
    // read, which returns 0, reports 20000 again, so the end is reported even when nothing is
    // left.
    bm::ProgressReader reader(archive, 20'000, [&](std::uint64_t sent, std::uint64_t total) {
        EXPECT_EQ(total, 20'000u);
        totals.push_back(sent);
    });
    ASSERT_TRUE(reader.open());
    std::string got;
    char dest[8192];
    for (;;) {
        auto n = reader.read(dest, sizeof dest);
        ASSERT_TRUE(n);
        got.append(dest, *n);
        if (*n == 0) break;
    }
    EXPECT_EQ(totals, (std::vector<std::uint64_t>{8192, 16384, 20000, 20000}));
    EXPECT_EQ(got, bytes(20'000));

    // Small destinations go through the buffer.
    bm::ProgressReader small(archive, 20'000, nullptr);
    ASSERT_TRUE(small.open());
    got.clear();
    for (;;) {
        auto n = small.read(dest, 1000);
        ASSERT_TRUE(n);
        if (*n == 0) break;
        got.append(dest, *n);
    }
    EXPECT_EQ(got, bytes(20'000));
}

TEST(ReportUpload, MissingArchiveSendsNothing) {
    bm::test::TempDir tmp;
    HttpServer srv;
    srv.reply("/launcher/api/report", 200, kAccepted);
    // The archive is checked before any request is made, so the failure is an Io error and the
    // server sees nothing.
    auto r = bm::submit_report(ApiClient(srv.base()), std::nullopt, tmp / "none.zip", sample_meta(), nullptr, fast());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(CoreError::Kind::Io));
    EXPECT_EQ(srv.request_count(), 0u);
}

TEST(ReportUpload, ReadFailureWhileSendingIsANetworkError) {
    bm::test::TempDir tmp;
    const auto archive = tmp.write("r.zip", bytes(200'000));
    HttpServer srv;
    srv.reply("/launcher/api/report", 200, kAccepted);
    int reads = 0;
    // The first read of the archive succeeds and every later one fails with EIO, so on a
    // 200000-byte file the failure comes mid-stream rather than at the start.
    bm::test::FsFaults faults([&](bm::platform::FsOp op, const std::filesystem::path& p) {
        return op == bm::platform::FsOp::Read && p == archive && ++reads > 1 ? EIO : 0;
    });
    auto r = bm::submit_report(ApiClient(srv.base()), std::nullopt, archive, sample_meta(), nullptr, fast());
    // The faults are removed right after the call so they cannot affect the checks that follow.
    faults.clear();
    ASSERT_FALSE(r);
    // A read failure while sending surfaces as a Network error, not an Io error, and the archive
    // stays on disk.
    EXPECT_TRUE(r.error().is(CoreError::Kind::Network)) << r.error().display();
    EXPECT_TRUE(std::filesystem::exists(archive));
}

TEST(ReportUpload, ReplyReading) {
    bm::test::TempDir tmp;
    const auto archive = tmp.write("r.zip", "zip");
    HttpServer srv;
    const struct {
        const char* reply;
        int status;
        std::string display;
    } cases[] = {
        {R"({"e":"NONE","d":{"code":"ABC"}})", 200, ""},
        {R"({"e":"NONE","d":{"code":5}})", 200, "network: report accepted but no code in response"},
        {R"({"e":"NONE"})", 200, "network: report accepted but no code in response"},
        {R"({"e":"NONE","d":"ABC"})", 200, "network: report accepted but no code in response"},
        {R"({"e":"TOO_BIG","d":{"code":"ABC"}})", 413, R"(api error TOO_BIG: {"code":"ABC"})"},
        {R"({"e":null})", 200, "api error UNKNOWN: null"},
        {"<h1>502</h1>", 502, "network: non-JSON response: <h1>502</h1>"},
    };
    for (const auto& c : cases) {
        // The route is replaced on each pass, so every case runs against the same server.
        srv.reply("/launcher/api/report", c.status, c.reply);
        auto r = bm::submit_report(ApiClient(srv.base()), std::nullopt, archive, sample_meta(), nullptr, fast());
        if (c.display.empty()) {
            ASSERT_TRUE(r) << c.reply;
            EXPECT_EQ(*r, "ABC");
        } else {
            ASSERT_FALSE(r) << c.reply;
            EXPECT_EQ(r.error().display(), c.display);
        }
    }
}

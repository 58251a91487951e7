/*
 * Tests URL building, plan clamping, preferred address resolution and fetch_range against a local
 * HTTP server that injects scripted faults. A table of fault scripts checks, for each script,
 * whether the fetch ends with the right bytes, how many requests it made, the Range header of a
 * resumed request and which log lines it wrote. It also checks that the progress total kept by
 * Recorder returns to zero after a failure. Further cases cover rotating through sources, no
 * sources, zero length, a mismatched Content-Range, cancelling, and a cancel seen during a stalled
 * read.
 */
#include <gtest/gtest.h>

#include "base/url.hpp"
#include "download_fixture.hpp"

namespace bm {
namespace {

using test::Fault;

// Extra trailing slashes on the base collapse to one and path slashes are kept. Letters, digits
// and ~ - _ . pass through. Every other byte becomes %XX, including %, ?, # and +; a space becomes
// %20.
TEST(DownloadUrl, EncodesPieces) {
    struct Case {
        const char* base;
        const char* path;
        const char* url;
    };
    const Case cases[] = {
        {"https://h/game/", "MarrowgateGame/Content/Paks/a b.pak",
         "https://h/game/MarrowgateGame/Content/Paks/a%20b.pak"},
        {"https://h/game///", "x/y~z-_.bin", "https://h/game/x/y~z-_.bin"},
        {"https://h", "\xE6\xB8\xB8/%?#+.pak", "https://h/%E6%B8%B8/%25%3F%23%2B.pak"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(download_url(c.base, c.path), c.url);
}

// Rows trace the clamps. Parallel files go to 1..8 and chunks to 1..16. The chunk size in MiB has
// a floor of 4 (1 becomes 4, 5 stays 5) and a ceiling of 64. With no connection count given, it is
// files times chunks: 4*6=24, 1*1=1, 8*16=128. An explicit 0 becomes 1 and 500 becomes 128. The
// split threshold always equals the chunk size.
TEST(DownloadPlan, ClampsAndDerives) {
    struct Case {
        EffectiveDownloadParams in;
        std::uint64_t files_parallel, chunks, chunk_mb, connections;
    };
    const Case cases[] = {
        {{4, 6, 16, std::nullopt}, 4, 6, 16, 24},
        {{0, 0, 1, std::nullopt}, 1, 1, 4, 1},
        {{9, 17, 99, std::nullopt}, 8, 16, 64, 128},
        {{4, 6, 5, 0}, 4, 6, 5, 1},
        {{4, 6, 16, 500}, 4, 6, 16, 128},
    };
    for (const auto& c : cases) {
        DownloaderPlan p;
        EXPECT_EQ(download_plan(p, c.in), c.files_parallel);
        EXPECT_EQ(p.chunks, c.chunks);
        EXPECT_EQ(p.chunk_size, c.chunk_mb * kMiB);
        EXPECT_EQ(p.split_threshold, p.chunk_size);
        EXPECT_EQ(p.connections, c.connections);
    }
}

TEST(ResolvePreferred, RotatesThenSystemAddresses) {
    PreferredIps prefer{"dl.example", {"10.0.0.1", "10.0.0.2", "10.0.0.3"}};
    int system_calls = 0;
    SystemResolver sys = [&](std::string_view host, std::uint16_t) -> Result<std::vector<std::string>> {
        ++system_calls;
        if (host == "dl.example") return std::vector<std::string>{"10.0.0.2", "10.9.9.9"};
        if (host == "other.example") return std::vector<std::string>{"10.7.7.7"};
        return fail(CoreError::network("no such host"));
    };
    const char* firsts[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.1"};
    for (const char* first : firsts) {
        auto r = resolve_preferred(prefer, "dl.example:8443", sys);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->size(), 4u);
        EXPECT_EQ((*r)[0].ip, first);
        EXPECT_EQ((*r)[0].port, 8443);
        EXPECT_EQ((*r)[3].ip, "10.9.9.9");
    }
    auto other = resolve_preferred(prefer, "other.example", sys);
    ASSERT_TRUE(other);
    EXPECT_EQ(*other, (std::vector<SocketAddr>{{"10.7.7.7", 443}}));
    PreferredIps failing{"gone.example", {"10.0.0.5"}};
    auto kept = resolve_preferred(failing, "gone.example:+80", sys);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, (std::vector<SocketAddr>{{"10.0.0.5", 80}}));
    EXPECT_FALSE(resolve_preferred(failing, "nowhere.example:99999", sys));
}

// One row of the fault table: the faults the server applies to requests for the file, and what the
// fetch must end with.
struct FetchCase {
    const char* name;
    std::vector<Fault> script;
    bool ranged;                   // fetch the second half as a part
    const char* error_part;        // empty: succeeds
    std::size_t requests;          // expected requests (0: don't care)
    const char* second_range = ""; // the Range header of the second request, when given
};

// googletest prints a row by its name in failure messages and test names.
void PrintTo(const FetchCase& c, std::ostream* os) { *os << c.name; }

class FetchTable : public ::testing::TestWithParam<FetchCase> {};

TEST_P(FetchTable, Row) {
    const auto& c = GetParam();
    const std::string content = test::pseudo_random_bytes(300'000, 7);
    test::HttpServer srv;
    srv.file("/g/f.bin", content, c.script);
    auto d = new_downloader(test::small_plan({srv.url("/g/")}));
    test::TempDir dir;
    auto file = platform::File::open(dir / "f.part", platform::File::Mode::ReadWriteCreate);
    ASSERT_TRUE(file);
    test::Recorder rec;
    // Ranged rows fetch bytes 150000..299999 of the 300,000, so len is 150,000.
    const std::uint64_t start = c.ranged ? 150'000 : 0;
    const std::uint64_t len = content.size() - start;
    std::optional<PartRange> range;
    if (c.ranged) range = PartRange{start, content.size() - 1};
    auto r = fetch_range(*d, "f.bin", len, range, *file, rec.fn());
    if (std::string(c.error_part).empty()) {
        ASSERT_TRUE(r) << r.error().display();
        const std::string got = test::read_text(dir / "f.part");
        ASSERT_EQ(got.size(), content.size());
        // Only the fetched tail is compared; in ranged rows the bytes before the start are not
        // checked.
        EXPECT_TRUE(got.substr(start) == content.substr(start));
        EXPECT_EQ(rec.bytes, static_cast<std::int64_t>(len));
        // net_bytes equals len even when a try was cut and resumed, so bytes received before the
        // cut count once.
        EXPECT_EQ(d->net_bytes.load(), len);
    } else {
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(CoreError::Kind::AllSourcesFailed)) << r.error().display();
        // Each try's failure is in its "dl retry" line; the final error names the last.
        EXPECT_GE(test::log_count(std::string("dl retry ") + url_host(srv.base()) + " f.bin"), 3);
        EXPECT_GE(test::log_count(c.error_part), 1) << r.error().display();
        EXPECT_EQ(r.error().display().find("all download sources failed for f.bin: " + srv.url("/g/f.bin")), 0u)
            << r.error().display();
        // Rollback events cancel every Bytes event, so a failed fetch leaves the recorded total at
        // zero.
        EXPECT_EQ(rec.bytes, 0); // whatever arrived was rolled back
        EXPECT_EQ(d->net_bytes.load(), 0u);
    }
    if (c.requests) {
        EXPECT_EQ(srv.request_count("/g/f.bin"), c.requests);
    }
    // Worked values: a cut after 100,000 bytes resumes with bytes=100000-299999, and a cut 70,000
    // bytes into a part starting at 150,000 resumes at 220000. Such a resume logs one retry and
    // uses no further try.
    if (*c.second_range) {
        const auto reqs = srv.requests();
        ASSERT_GE(reqs.size(), 2u);
        EXPECT_EQ(reqs[1].header("range").value_or(""), c.second_range);
        EXPECT_EQ(test::log_count("dl retry"), 1);
        EXPECT_EQ(test::log_count("try 1: "), 1); // the resumed try was free
    }
}

// Shorthands for the two faults most rows use: an error status, and a connection closed after n
// bytes.
Fault status(int s) { return Fault{.status = s}; }
Fault cut(std::size_t n) { return Fault{.close_after = n}; }

// "stallPastTimeout" stalls for 4000 ms, past the 1500 ms timeout of small_plan, and its second
// request succeeds. "ignoredRangeForLaterPart" answers a ranged request with the whole body and
// fails every try.
INSTANTIATE_TEST_SUITE_P(
    Faults, FetchTable,
    ::testing::Values(FetchCase{"whole", {}, false, "", 1}, FetchCase{"part", {}, true, "", 1},
                      FetchCase{"status500ThenOk", {status(500), {}}, false, "", 2},
                      FetchCase{"resetMidBodyResumes", {cut(100'000), {}}, false, "", 2, "bytes=100000-299999"},
                      FetchCase{"resetMidPartResumes", {cut(70'000), {}}, true, "", 2, "bytes=220000-299999"},
                      FetchCase{"smallResetsUseTries", {cut(10)}, false, "try 3: transfer closed", 3},
                      FetchCase{"ignoredRangeForLaterPart",
                                {Fault{.ignore_range = true}},
                                true,
                                "try 3: server ignored the Range header",
                                3},
                      FetchCase{"shortBody",
                                {Fault{.ignore_range = true, .content = "tiny"}},
                                false,
                                "body is 4 bytes, expected 300000",
                                3},
                      FetchCase{"longBody",
                                {Fault{.ignore_range = true, .content = std::string(300'001, 'x')}},
                                false,
                                "try 1: body is longer than 300000 bytes (have ",
                                4},
                      FetchCase{"allDead", {status(404)}, false, "/g/f.bin: status code 404", 3},
                      FetchCase{"stallPastTimeout",
                                {Fault{.stall_after = 1000, .stall_for = std::chrono::milliseconds(4000)}, {}},
                                false,
                                "",
                                2}),
    [](const auto& info) { return std::string(info.param.name); });

// Rotation starts from last_good_source 1, which is b. b answers 503 on its first try and both
// retries, then c succeeds, so a is never asked. Afterwards last_good_source is 2 and exactly one
// switch is counted, emitted and logged.
TEST(FetchRange, RotatesSourcesFromLastGood) {
    const std::string content = "hello world";
    test::HttpServer a, b, c;
    a.file("/f", content, {status(503)});
    b.file("/f", content, {status(503)});
    c.file("/f", content);
    auto d = new_downloader(test::small_plan({a.base(), b.base(), c.base()}));
    d->last_good_source = 1;
    test::TempDir dir;
    auto file = platform::File::open(dir / "p", platform::File::Mode::ReadWriteCreate);
    test::Recorder rec;
    ASSERT_TRUE(fetch_range(*d, "f", content.size(), std::nullopt, *file, rec.fn()));
    EXPECT_EQ(a.request_count(), 0u); // b, then c; a never asked
    EXPECT_EQ(b.request_count(), 3u);
    EXPECT_EQ(c.request_count(), 1u);
    EXPECT_EQ(d->last_good_source.load(), 2u);
    EXPECT_EQ(d->source_switches.load(), 1u);
    EXPECT_EQ(rec.count("SourceSwitch"), 1);
    EXPECT_EQ(test::log_count("dl source switch -> " + url_host(c.base()) + " (f)"), 1);
    // Same source again: no switch.
    ASSERT_TRUE(fetch_range(*d, "f", content.size(), std::nullopt, *file, rec.fn()));
    EXPECT_EQ(d->source_switches.load(), 1u);
}

// With no sources the fetch fails at once. A zero-length fetch succeeds without any request. A 206
// whose Content-Range names bytes 0-9 when 50-59 were asked is refused before anything is written.
TEST(FetchRange, NoSourcesZeroLengthAndBadContentRange) {
    test::TempDir dir;
    auto file = platform::File::open(dir / "p", platform::File::Mode::ReadWriteCreate);
    auto none = new_downloader(test::small_plan({}));
    auto r = fetch_range(*none, "f", 10, std::nullopt, *file, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "network: no download sources configured");

    test::HttpServer srv;
    srv.route("GET", "/f", [](const httplib::Request& req, httplib::Response& res) {
        // Emptying the parsed ranges stops cpp-httplib from slicing the body to the requested
        // range itself, so the wrong header and body go out as set.
        const_cast<httplib::Request&>(req).ranges.clear(); // answer as written, not cut by the library
        // Claims the asked length but from the wrong offset.
        res.status = 206;
        res.set_header("Content-Range", "bytes 0-9/100");
        res.set_content(std::string(10, 'x'), "application/octet-stream");
    });
    auto d = new_downloader(test::small_plan({srv.base()}));
    EXPECT_TRUE(fetch_range(*d, "f", 0, std::nullopt, *file, {}));
    EXPECT_EQ(srv.request_count(), 0u);
    auto bad = fetch_range(*d, "f", 10, PartRange{50, 59}, *file, {});
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().display().find("does not match bytes=50-59"), std::string::npos) << bad.error().display();
    EXPECT_EQ(*file->size(), 0u); // nothing written at the wrong place
}

TEST(FetchRange, CancelRollsBackAndStops) {
    const std::string content = test::pseudo_random_bytes(2'000'000, 3);
    test::HttpServer srv;
    // At 400,000 bytes per second, 2,000,000 bytes take about five seconds, so a cancel set at the
    // first Bytes event lands mid-body. The test then expects one Rollback, a zero total and the
    // error "cancelled".
    srv.file("/f", content, {Fault{.throttle_bps = 400'000}});
    auto d = new_downloader(test::small_plan({srv.base()}));
    test::TempDir dir;
    auto file = platform::File::open(dir / "p", platform::File::Mode::ReadWriteCreate);
    test::Recorder rec;
    auto inner = rec.fn();
    ProgressFn progress = [&](const DownloadEvent& ev) {
        inner(ev);
        if (std::holds_alternative<dl::Bytes>(ev)) d->cancel->store(true);
    };
    auto r = fetch_range(*d, "f", content.size(), std::nullopt, *file, progress);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "cancelled");
    EXPECT_EQ(rec.bytes, 0);
    EXPECT_EQ(rec.count("Rollback"), 1);
}

TEST(FetchRange, PauseSeenDuringStalledRead) {
    test::HttpServer srv;
    srv.file("/f", std::string(100'000, 'a'),
             {Fault{.stall_after = 10, .stall_for = std::chrono::milliseconds(20'000)}});
    // A 30-second timeout and a 20-second stall mean neither can end the read before the cancel
    // does.
    auto plan = test::small_plan({srv.base()});
    plan.timeout = std::chrono::milliseconds(30'000);
    auto d = new_downloader(plan);
    test::TempDir dir;
    auto file = platform::File::open(dir / "p", platform::File::Mode::ReadWriteCreate);
    std::thread pauser([&] {
        // Waiting for a logged request makes the cancel land after the transfer began, and the 200
        // ms sleep puts it inside the stall.
        test::wait_until([&] { return srv.request_count() > 0; });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        d->cancel->store(true);
    });
    const auto t0 = std::chrono::steady_clock::now();
    auto r = fetch_range(*d, "f", 100'000, std::nullopt, *file, {});
    pauser.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(CoreError::Kind::Cancelled));
    // Not a speed check: only that the pause did not wait for the stall to end.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
}

} // namespace
} // namespace bm

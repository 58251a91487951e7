/*
 * Exercises the updater's public steps against a local HTTP test server: filling the endpoint
 * template, comparing versions, checking a release reply, downloading into a staging folder with
 * progress callbacks and size and time limits, verifying a minisign signature over the staged
 * file, and starting the installer. Every call takes an UpdaterSettings built by settings_for.
 * check_endpoint turns a reply into an OfferedUpdate, download_package turns an offer into a
 * StagedPackage, verify_package checks that package against the offer's signature, and
 * start_installer runs it. staged() builds a StagedPackage directly, so verification and
 * installation run without a download. Failures are asserted through the error text of the
 * returned results.
 */
#include "update/updater.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "support/http_server.hpp"
#include "support/minisign_signer.hpp"
#include "support/temp_dir.hpp"

namespace bm::update {
namespace {

using test::HttpServer;

// A null key gives an empty key setting, which the tests use to reach the "no update public key"
// refusals; the short timeouts make a broken server fail a test within seconds.
UpdaterSettings settings_for(const test::MinisignKey* key, std::string version = "26.1115.1") {
    UpdaterSettings s = build_settings(std::move(version), key ? key->public_key_setting() : "");
    s.connect_timeout = std::chrono::milliseconds(2000);
    s.idle_timeout = std::chrono::milliseconds(3000);
    return s;
}

// A package as a download leaves it, for the checks that read it back.
StagedPackage staged(const test::TempDir& dir, std::string_view bytes) {
    // The folder is the file's parent and the size is the byte count, the same shape a download
    // returns (UpdaterDownload checks that file.parent_path() equals folder).
    const auto file = dir.write("staged/installer", std::string(bytes));
    return {file.parent_path(), file, bytes.size()};
}

std::string release_json(std::string_view version, std::string_view url, std::string_view signature,
                         std::string_view extra = "") {
    // extra is inserted right after the opening brace, so it must be empty or end with a comma to
    // keep the JSON valid; for example, extra = "\"notes\":\"x\"," gives {"notes":"x",...}.
    return json::dump(json::Value{{"version", version}, {"url", url}, {"signature", signature}}).insert(1, extra);
}

// Placeholders are filled both literally and when percent-encoded, in either hex case (%7B and
// %7b); the expected strings show this build reports target linux and arch x86_64.
TEST(UpdaterEndpoint, FillsVariablesLiteralAndPercentEncoded) {
    UpdaterSettings s = settings_for(nullptr);
    s.bundle_type = "bin";
    EXPECT_EQ(fill_endpoint("http://h/u/{{target}}/{{arch}}/{{current_version}}?b={{bundle_type}}", s),
              "http://h/u/linux/x86_64/26.1115.1?b=bin");
    EXPECT_EQ(fill_endpoint("http://h/u/%7B%7Btarget%7D%7D/%7b%7barch%7d%7d/%7B%7Bcurrent_version%7D%7D", s),
              "http://h/u/linux/x86_64/26.1115.1");
}

// Each row gives the sign of comparing a with b, or nullopt when either is not a dot-separated
// list of non-negative numbers: 1 < 10 makes 26.1115.1 older than 26.1115.10, a missing part
// counts as zero (26.1115 equals 26.1115.0), and an empty string, an empty part ("1..2") or "-1"
// gives nullopt.
TEST(UpdaterEndpoint, VersionOrder) {
    struct Row {
        const char* a;
        const char* b;
        std::optional<int> order;
    } rows[] = {{"26.1115.1", "26.1115.1", 0}, {"26.1116.0", "26.1115.9", 1}, {"26.1115.1", "26.1115.10", -1},
                {"27", "26.1115.1", 1},        {"26.1115", "26.1115.0", 0},   {"26.x.1", "26.1115.1", std::nullopt},
                {"", "1", std::nullopt},       {"1..2", "1", std::nullopt},   {"-1", "1", std::nullopt}};
    for (const auto& r : rows)
        EXPECT_EQ(compare_versions(r.a, r.b), r.order) << r.a << " vs " << r.b;
}

// A check has three outcomes: an error, an empty optional meaning nothing newer (204, same or
// older version), or an offer.
TEST(UpdaterEndpoint, Answers) {
    HttpServer srv;
    srv.reply("/none", 204, "");
    srv.reply(
        "/newer", 200,
        R"({"version":"26.1201.1","notes":"fixes","optional":true,"url":"http://x/p","signature":"s",)"
        R"("platforms":{"linux-x86_64":{"url":"http://x/linux","signature":"ls"},"windows-x86_64":{"url":"w"}}})");
    srv.reply("/same", 200, release_json("26.1115.1", "http://x/p", "s"));
    srv.reply("/older", 200, release_json("26.1001.1", "http://x/p", "s"));
    srv.reply("/error", 500, "{}");
    srv.reply("/html", 200, "<html>", "text/html");
    srv.reply("/noversion", 200, R"({"url":"http://x/p"})");
    srv.reply("/nopackage", 200, R"({"version":"27.1.1"})");
    const test::MinisignKey key;
    const UpdaterSettings s = settings_for(&key);

    auto none = check_endpoint(s, srv.url("/none"));
    ASSERT_TRUE(none.has_value()) << none.error();
    EXPECT_FALSE(none->has_value());

    auto newer = check_endpoint(s, srv.url("/newer"));
    ASSERT_TRUE(newer && newer->has_value());
    EXPECT_EQ((*newer)->version, "26.1201.1");
    EXPECT_EQ((*newer)->current, "26.1115.1");
    EXPECT_EQ((*newer)->notes, "fixes");
    EXPECT_EQ((*newer)->download_url, "http://x/linux"); // this build's platform entry wins
    EXPECT_EQ((*newer)->signature, "ls");
    // raw keeps the whole reply object, so fields the offer does not model, such as optional, can
    // still be read.
    EXPECT_EQ((*newer)->raw.at("optional"), true);

    for (const char* path : {"/same", "/older"}) {
        auto r = check_endpoint(s, srv.url(path));
        ASSERT_TRUE(r.has_value()) << path;
        EXPECT_FALSE(r->has_value()) << path << ": never a downgrade";
    }
    for (const char* path : {"/error", "/html", "/noversion"}) {
        auto r = check_endpoint(s, srv.url(path));
        ASSERT_FALSE(r.has_value()) << path;
        EXPECT_EQ(r.error(), "Could not fetch a valid release JSON from the remote") << path;
    }
    // A newer version with no url or signature is an error, not an empty answer.
    EXPECT_FALSE(check_endpoint(s, srv.url("/nopackage")).has_value());
    EXPECT_EQ(check_endpoint(s, "not a url").error(), "relative URL without a base");
    // A non-http scheme, a URL with user info, and a port nobody listens on all end in an error.
    EXPECT_FALSE(check_endpoint(s, "ftp://host/x").has_value());
    EXPECT_FALSE(check_endpoint(s, "http://user@127.0.0.1/x").has_value());
    EXPECT_FALSE(check_endpoint(s, test::closed_port_base() + "/x").has_value());

    // Without a usable key no offer could ever be installed: the endpoint is
    // not asked.
    UpdaterSettings bad_key = s;
    bad_key.pubkey = "@@not base64@@";
    // Returns "<answered>" when the check succeeded, so a failed expectation prints that text
    // instead of reading an error that is not there.
    const auto refusal = [&srv](const UpdaterSettings& keyless) {
        auto r = check_endpoint(keyless, srv.url("/newer"));
        return r ? std::string("<answered>") : r.error();
    };
    // The request count taken before the keyless checks must still match afterwards, which proves
    // neither refusal reached the server.
    const std::size_t asked = srv.request_count("/newer");
    EXPECT_EQ(refusal(settings_for(nullptr)), "no update public key is configured: updates cannot be verified");
    EXPECT_EQ(refusal(bad_key), "the update public key is not valid Base64");
    EXPECT_EQ(srv.request_count("/newer"), asked);
}

TEST(UpdaterEndpoint, HostileEndpointsEndBoundedWithAClearText) {
    HttpServer srv;
    // The endless body never closes its JSON string; the stalled one pauses 20 s after 3 bytes,
    // far past the 1 s idle timeout set below; the redirects chain /loop0 through /loop8.
    srv.file("/endless", "{\"version\":\"", {{.endless = true}});
    srv.file("/stall", "{\"version\":\"27.0\"}", {{.stall_after = 3, .stall_for = std::chrono::milliseconds(20'000)}});
    for (int i = 0; i < 8; ++i)
        srv.redirect("/loop" + std::to_string(i), "/loop" + std::to_string(i + 1));
    const test::MinisignKey key;
    UpdaterSettings s = settings_for(&key);
    s.idle_timeout = std::chrono::milliseconds(1000);

    const auto endless = check_endpoint(s, srv.url("/endless"));
    ASSERT_FALSE(endless.has_value());
    EXPECT_FALSE(endless.error().empty());
    EXPECT_FALSE(check_endpoint(s, srv.url("/stall")).has_value());
    EXPECT_FALSE(check_endpoint(s, srv.url("/loop0")).has_value());
}

// offer() fills only version, current and signature; the download URL stays empty because
// verification reads the staged file.
struct Signed {
    test::MinisignKey key;
    std::string package = "#!/bin/sh\necho installed\n";
    OfferedUpdate offer(std::string_view signature) const {
        OfferedUpdate o;
        o.version = "26.1201.1";
        o.current = "26.1115.1";
        o.signature = std::string(signature);
        return o;
    }
    // An empty message means the package is signed; prehashed picks between the two signature
    // modes the table calls prehashed and legacy.
    std::string sign(std::string_view comment, bool prehashed = true, std::string_view message = {}) const {
        return key.signature_text(message.empty() ? package : message,
                                  {.prehashed = prehashed, .trusted_comment = std::string(comment)});
    }
};

TEST(UpdaterVerify, SignatureTable) {
    Signed sg;
    test::MinisignKey other;
    const UpdaterSettings s = settings_for(&sg.key);
    const std::string good = sg.sign("timestamp:1\tversion:26.1201.1");
    std::string edited_comment = good;
    // Replaces the 9-character version inside the trusted comment without signing again, so the
    // signature over that comment no longer matches.
    edited_comment.replace(edited_comment.find("26.1201.1"), 9, "26.1201.2");

    struct Row {
        const char* name;
        std::string signature;
        std::string package;
        const UpdaterSettings* settings;
        std::string expect; // empty: accepted; else a part of the error text
    };
    const UpdaterSettings no_key = settings_for(nullptr);
    UpdaterSettings bad_key = s;
    bad_key.pubkey = "@@not base64@@";
    // The version row shows that the trusted comment's version must equal the offer's 26.1201.1,
    // and the base64 row shows the whole signature text may also arrive Base64-encoded.
    const Row rows[] = {
        {"prehashed", good, sg.package, &s, ""},
        {"legacy", sg.sign("version:26.1201.1", false), sg.package, &s, ""},
        {"base64 form", test::base64_encode(good), sg.package, &s, ""},
        {"tampered package", good, sg.package + " ", &s, "does not verify"},
        {"other key", other.signature_text(sg.package, {.trusted_comment = "version:26.1201.1"}), sg.package, &s,
         "does not verify"},
        {"edited trusted comment", edited_comment, sg.package, &s, "does not verify"},
        {"no version", sg.sign("timestamp:1"), sg.package, &s, "does not specify the version it was signed for"},
        {"other version", sg.sign("version:26.1001.1"), sg.package, &s,
         "The update was signed for version 26.1001.1 but the update endpoint announced version 26.1201.1."},
        {"malformed base64", "!!!", sg.package, &s, "not valid Base64"},
        {"no key configured", good, sg.package, &no_key, "no update public key"},
        {"bad key", good, sg.package, &bad_key, "public key"},
    };
    test::TempDir dir;
    for (const auto& r : rows) {
        // Each row stages its own package bytes, so the tampered row differs from the signed bytes
        // only by a trailing space.
        const auto result = verify_package(*r.settings, sg.offer(r.signature), staged(dir, r.package));
        if (r.expect.empty()) {
            EXPECT_TRUE(result.has_value()) << r.name << ": " << result.error();
        } else {
            // ASSERT ends the test at the first row wrongly accepted, before error() is read from
            // a result that holds a value.
            ASSERT_FALSE(result.has_value()) << r.name;
            EXPECT_NE(result.error().find(r.expect), std::string::npos) << r.name << ": " << result.error();
        }
    }
}

TEST(UpdaterVerify, SignatureMadeByTheMinisignTool) {
    // Checks that signatures made by the external minisign command verify, and skips when the
    // command is not on PATH; -W makes a key without a password so nothing prompts, and -t sets
    // the trusted comment that carries the version.
    if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed";
    test::TempDir dir;
    const auto package = dir.write("pkg", "package bytes\n");
    const std::string cmd = "cd " + dir.path().string() +
                            " && minisign -G -W -p key.pub -s key.sec >/dev/null 2>&1"
                            " && minisign -S -W -s key.sec -m pkg -t 'version:26.1201.1' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    UpdaterSettings s = settings_for(nullptr);
    // The key setting is the Base64 of the whole key.pub text, the encoded file form the updater
    // accepts.
    s.pubkey = test::base64_encode(test::read_text(dir / "key.pub"));
    OfferedUpdate offer;
    offer.version = "26.1201.1";
    offer.signature = test::read_text(dir / "pkg.minisig");
    EXPECT_TRUE(verify_package(s, offer, staged(dir, "package bytes\n")).has_value());
    EXPECT_FALSE(verify_package(s, offer, staged(dir, "package bytes!\n")).has_value());
}

// The staged folders under `root`.
std::vector<std::filesystem::path> staged_folders(const std::filesystem::path& root) {
    // Staging folders carry the update- prefix; an empty list proves that a download or
    // discard_package removed its folder.
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(root))
        if (e.path().filename().string().starts_with("update-")) out.push_back(e.path());
    return out;
}

TEST(UpdaterDownload, ProgressTotalsAndFailures) {
    HttpServer srv;
    // The server's worker may still be writing a body the client gave up on
    // (the capped download) when the test ends: it owns its bytes.
    const auto body = std::make_shared<const std::string>(300'000, 'p');
    const std::string& bytes = *body;
    srv.file("/pkg", bytes);
    // The chunked route sends up to 64 KiB per call and no Content-Length, so the client has no
    // total: 300000 bytes arrive as four 65536-byte chunks and one of 37856.
    srv.route("GET", "/chunked", [body](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider(
            "application/octet-stream", [body](std::size_t offset, httplib::DataSink& sink) {
                if (offset >= body->size()) {
                    sink.done();
                    return true;
                }
                return sink.write(body->data() + offset, std::min<std::size_t>(65536, body->size() - offset));
            });
    });
    srv.reply("/missing", 404, "nope", "text/plain");
    const UpdaterSettings s = settings_for(nullptr);
    test::TempDir staging;

    for (const char* path : {"/pkg", "/chunked"}) {
        OfferedUpdate offer;
        offer.download_url = srv.url(path);
        std::uint64_t seen = 0;
        std::vector<std::optional<std::uint64_t>> totals;
        int finished = 0;
        auto got = download_package(s, offer,
                                    {.on_chunk =
                                         [&](std::size_t n, std::optional<std::uint64_t> total) {
                                             seen += n;
                                             totals.push_back(total);
                                         },
                                     .on_finished = [&] { ++finished; }},
                                    staging.path());
        ASSERT_TRUE(got.has_value()) << path << ": " << got.error();
        EXPECT_EQ(test::read_text(got->file), bytes);
        EXPECT_EQ(got->size, bytes.size());
        EXPECT_EQ(got->file.parent_path(), got->folder);
        struct stat st {};
        ASSERT_EQ(::stat(got->folder.c_str(), &st), 0);
        // Both the folder and the installer file are owner-only and executable, so start_installer
        // can run the file.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        ASSERT_EQ(::stat(got->file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(seen, bytes.size());
        EXPECT_EQ(finished, 1);
        ASSERT_FALSE(totals.empty());
        // /pkg sends a length, so every progress call reports 300000; /chunked sends none, so
        // every call reports nullopt.
        const std::optional<std::uint64_t> expect_total =
            std::string_view(path) == "/pkg" ? std::optional<std::uint64_t>(bytes.size()) : std::nullopt;
        for (const auto& t : totals)
            EXPECT_EQ(t, expect_total) << path;
        discard_package(*got);
    }
    // discard_package removed each download's folder.
    EXPECT_TRUE(staged_folders(staging.path()).empty());

    OfferedUpdate missing;
    missing.download_url = srv.url("/missing");
    int finished = 0;
    auto failed = download_package(s, missing, {.on_finished = [&] { ++finished; }}, staging.path());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "Download request failed with status: `404 Not Found`");
    // on_finished fires only when a download succeeds; the 404 leaves the count at 0.
    EXPECT_EQ(finished, 0);

    UpdaterSettings small = s;
    // With a 1000-byte cap, the first 64 KiB chunk already goes over it, so the download stops and
    // its partial folder is removed.
    small.max_package_bytes = 1000;
    OfferedUpdate big;
    big.download_url = srv.url("/chunked");
    auto capped = download_package(small, big, {}, staging.path());
    ASSERT_FALSE(capped.has_value());
    EXPECT_NE(capped.error().find("larger than 1000 bytes"), std::string::npos);
    EXPECT_TRUE(staged_folders(staging.path()).empty()) << "a failed download leaves nothing behind";

    // A regular file as the staging root gives the preparation error rather than the 404 from
    // /missing, so staging is set up before the request is sent.
    auto unplaceable = download_package(s, missing, {}, staging.write("file", "x"));
    ASSERT_FALSE(unplaceable.has_value());
    EXPECT_NE(unplaceable.error().find("cannot prepare the installer"), std::string::npos);
}

TEST(UpdaterDeadlines, ATricklingServerEndsTheCheckAndTheDownloadInTime) {
    // One byte every 100 ms keeps the line alive: no idle limit ever trips,
    // only a limit on the whole request ends it.
    HttpServer srv;
    // At 10 bytes per second, the body of about 1020 bytes would take about 100 s, and so would
    // the 1000-byte package; the 1.5 s whole-request limits must end both, well inside the 6 s
    // bound checked below.
    srv.file("/release", "{\"version\":\"27.1.1\"," + std::string(1000, ' ') + "}", {{.throttle_bps = 10}});
    srv.file("/pkg", std::string(1000, 'p'), {{.throttle_bps = 10}});
    const test::MinisignKey key;
    UpdaterSettings s = settings_for(&key);
    s.idle_timeout = std::chrono::milliseconds(1000);
    s.check_timeout = std::chrono::milliseconds(1500);
    s.download_timeout = std::chrono::milliseconds(1500);

    auto t0 = std::chrono::steady_clock::now();
    const auto check = check_endpoint(s, srv.url("/release"));
    ASSERT_FALSE(check.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(6)) << check.error();

    test::TempDir staging;
    OfferedUpdate offer;
    offer.download_url = srv.url("/pkg");
    t0 = std::chrono::steady_clock::now();
    const auto download = download_package(s, offer, {}, staging.path());
    ASSERT_FALSE(download.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(6)) << download.error();
    // A download ended by its deadline leaves no staging folder behind.
    EXPECT_TRUE(staged_folders(staging.path()).empty());
}

TEST(UpdaterInstall, StartsExactlyTheVerifiedFile) {
    test::TempDir dir;
    const auto marker = dir / "marker";
    // The script writes its arguments one per line to marker.tmp and then renames it, so
    // wait_until never reads a half-written marker.
    const std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + marker.string() + ".tmp'\nmv '" +
                               marker.string() + ".tmp' '" + marker.string() + "'\n";
    // As the marker check shows, the arguments are --passive, then --launcher with the path, then
    // --pid with the number, in that order.
    const auto args = installer_arguments("/opt/brightmere/brightmere", 4242);
    auto package = staged(dir, script);
    // staged() writes with default permissions, so the test grants owner read, write and execute
    // itself.
    std::filesystem::permissions(package.file, std::filesystem::perms::owner_all);
    ASSERT_TRUE(start_installer(package, args).has_value());
    ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(marker); }));
    EXPECT_EQ(test::read_text(marker), "--passive\n--launcher\n/opt/brightmere/brightmere\n--pid\n4242\n");

    // A package whose file is missing fails when the installer is started, with its own error
    // text.
    const auto missing = start_installer({dir / "gone", dir / "gone" / "installer", 0}, args);
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().find("cannot start the installer"), std::string::npos);
}

} // namespace
} // namespace bm::update

// Download preparation: where the manifest comes from (a file, or the
// chosen server), the "download" context section and the sync outcome.

#include <gtest/gtest.h>

#include <cstdlib>

#include "download_preparation.hpp"
#include "services/context.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace bm {
namespace {

// The two files' sizes add up to 1,999,999 bytes, which the golden test below expects to be
// reported as total_mb 1.
constexpr const char* kManifestJson =
    R"({"version":2,"release":"r7","sources":["https://dl.example.cn/game/"],)"
    R"("files":[{"path":"a.pak","size":1999998,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"},{"path":"b.bin","size":1,"sha256":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}]})";

// This stands in for the server. It counts each call and always fails, so a test can tell whether
// the lookup went to the server, and whose error came back.
Result<Manifest> server_says_no(int& calls) {
    ++calls;
    return fail(CoreError::network("server asked"));
}

// The named file wins over the server. It is read again on each call, so rewriting it between
// calls changes the result: r7 first, then r8.
TEST(DownloadPreparationManifest, FileNamedByTheVariableIsReadOnEveryCall) {
    test::TempDir dir;
    const auto file = dir.write("m.json", kManifestJson);
    ::setenv(kManifestFileVar, file.c_str(), 1);
    int calls = 0;
    auto m = load_manifest_or([&] { return server_says_no(calls); });
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_EQ(m->release, "r7");
    EXPECT_EQ(calls, 0) << "no request reaches the server";

    // The same path is written again. If the first read had been kept, this would still see r7.
    dir.write("m.json", R"({"release":"r8","files":[]})");
    m = load_manifest_or([&] { return server_says_no(calls); });
    ASSERT_TRUE(m);
    EXPECT_EQ(m->release, "r8");
}

// Failures to read the file come back as Config errors. Content that is read but is not a valid
// manifest keeps its own kind, Json or UnsafePath. Either way the lookup stops and the server is
// never asked.
TEST(DownloadPreparationManifest, FileFailuresAreConfigurationErrors) {
    test::TempDir dir;
    struct Case {
        const char* what;
        std::string path;
        std::string display_start; // the error's display text begins with this
        CoreError::Kind kind;
    } cases[] = {
        {"missing file", (dir / "none.json").string(), "config: QUILLANE_MANIFEST_FILE: No such file or directory",
         CoreError::Kind::Config},
        {"empty value", "", "config: QUILLANE_MANIFEST_FILE: No such file or directory", CoreError::Kind::Config},
        {"a folder", dir.path().string(), "config: QUILLANE_MANIFEST_FILE: Is a directory", CoreError::Kind::Config},
        {"not UTF-8", dir.write("bad.json", "{\"files\":[],\"release\":\"\xff\"}").string(),
         "config: QUILLANE_MANIFEST_FILE: stream did not contain valid UTF-8", CoreError::Kind::Config},
        // The content is checked as a server manifest is: its own errors pass through.
        {"not a manifest", dir.write("x.json", R"({"files":null})").string(), "json: ", CoreError::Kind::Json},
        {"unsafe path", dir.write("u.json", R"({"files":[{"path":"../x","size":1,"sha256":"0"}]})").string(),
         "unsafe path in manifest: ", CoreError::Kind::UnsafePath},
    };
    // The variable is set again and the counter is reset for each case, so every case starts
    // fresh.
    for (const auto& c : cases) {
        ::setenv(kManifestFileVar, c.path.c_str(), 1);
        int calls = 0;
        const auto m = load_manifest_or([&] { return server_says_no(calls); });
        ASSERT_FALSE(m) << c.what;
        EXPECT_EQ(m.error().kind, c.kind) << c.what;
        EXPECT_TRUE(m.error().display().starts_with(c.display_start)) << c.what << ": " << m.error().display();
        // A broken file never falls back to the server.
        EXPECT_EQ(calls, 0) << c.what;
    }
}

// With the variable unset, the server's answer comes back unchanged. Here that is its network
// error, after exactly one call.
TEST(DownloadPreparationManifest, WithoutTheVariableTheServerAnswers) {
    ::unsetenv(kManifestFileVar);
    int calls = 0;
    const auto m = load_manifest_or([&] { return server_says_no(calls); });
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().display(), "network: server asked");
    EXPECT_EQ(calls, 1);
}

TEST(DownloadPreparationContext, DownloadSectionGolden) {
    auto m = load_manifest_file(kManifestJson);
    ASSERT_TRUE(m);
    // These settings are out of range. The golden text expects 20 to become 8, 0 to become 1 and
    // 100 to become 64. The manifest's own source replaces the configured one, and only its host
    // is kept.
    m->download = DownloadParams{.files = 20, .chunks = 0, .chunk_mb = 100};
    const auto v = download_context(*m, {"https://cfg.example.cn/x"}, "sync", "/games/Calderine", 1731600000);
    EXPECT_EQ(v.dump(), R"({"action":"sync","at":1731600000,"files":2,"game_dir":"/games/Calderine",)"
                        R"("manifest_version":2,"params":{"chunk_mb":64,"chunks":1,"files":8},"release":"r7",)"
                        R"("sources":["dl.example.cn"],"total_mb":1})");
}

TEST(DownloadPreparationContext, DefaultsAndAbsentValues) {
    Manifest m; // no download tuning, no version, no release, no sources of its own
    m.backup = Backup{"https://backup.example.cn:8443/g", 0};
    // The manifest has no sources of its own, so the configured ones and then the backup are
    // listed. User info and paths are dropped, and a port is kept. A missing game folder becomes
    // null, and an empty manifest takes the tuning 16, 6 and 4.
    const auto v =
        download_context(m, {"https://a.example.cn/", "http://user:pw@b.example.cn/x"}, "check", std::nullopt, 0);
    EXPECT_EQ(v.dump(), R"({"action":"check","at":0,"files":0,"game_dir":null,"manifest_version":null,)"
                        R"("params":{"chunk_mb":16,"chunks":6,"files":4},"release":null,)"
                        R"("sources":["a.example.cn","b.example.cn","backup.example.cn:8443"],"total_mb":0})");
}

// A job that succeeded counts as ok even when it was also paused. Paused only counts when the job
// did not succeed.
TEST(DownloadPreparationHeaders, OutcomeOfAJob) {
    struct Case {
        bool succeeded, paused;
        std::string_view want;
    } cases[] = {{true, false, "ok"}, {true, true, "ok"}, {false, true, "paused"}, {false, false, "failed"}};
    for (const auto& c : cases)
        EXPECT_EQ(sync_outcome(c.succeeded, c.paused), c.want);
}

// The variable is unset so the manifest cannot come from a file and has to come from the
// configured server at its game-files route.
TEST(DownloadPreparationOnTheState, ManifestFromTheChosenServer) {
    ::unsetenv(kManifestFileVar);
    test::HttpServer api;
    api.reply("/launcher/api/game-files", 200, R"({"release":"r9","files":[]})");
    app::AppState state;
    state.config.server = api.base() + "/";
    const auto m = app::load_manifest(state);
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_EQ(m->release, "r9");
    ASSERT_GE(api.request_count(), 1u);
}

// write_download_context takes no time argument. The section it writes is read back through
// context_snapshot.
TEST(DownloadPreparationOnTheState, DownloadSectionOfAJob) {
    app::AppState state;
    state.config.sources = {"https://cfg.example.cn/g"};
    Manifest m;
    m.files = {{"a", 2'500'000, std::string(64, '0')}};
    app::write_download_context(state, m, "install", std::filesystem::path("/games/Calderine"));
    auto v = context_snapshot()["download"];
    EXPECT_EQ(v["action"], "install");
    EXPECT_EQ(v["game_dir"], "/games/Calderine");
    EXPECT_EQ(v["sources"], nlohmann::json({"cfg.example.cn"}));
    EXPECT_EQ(v["total_mb"], 2);
    // The time is filled from the clock, so the test only checks it against a floor.
    EXPECT_GT(v["at"].get<std::uint64_t>(), 1'700'000'000u);

    // A second write replaces the section. Passing no game folder leaves game_dir as null.
    app::write_download_context(state, m, "check", std::nullopt);
    EXPECT_TRUE(context_snapshot()["download"]["game_dir"].is_null());
}

} // namespace
} // namespace bm

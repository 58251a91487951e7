// Download preparation with the engine, the selection and the server: the
// downloader a job gets, the "cfpick" section, the probe upload and the
// game-state headers. The selection's probe stage is replaced and every
// server is a loopback one.

#include <gtest/gtest.h>

#include <cstdlib>

#include "download_preparation.hpp"
#include "files/verify.hpp"
#include "server/api.hpp"
#include "services/context.hpp"
#include "services/log.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace bm {
namespace {

using namespace std::chrono_literals;

// The manifest's only source lies on kDownloadHost, the host the preferred addresses are reported
// for.
const std::string kSource = fmt::format("https://{}/game", kDownloadHost);

Manifest manifest(bool enabled) {
    Manifest m;
    m.sources = {kSource};
    // One 80 MiB file; the download parameters ask for 2 files at once, 3 chunks each and 8 MB
    // chunks.
    m.files = {{"big.pak", 80 * kMiB, std::string(64, '0')}};
    m.download = DownloadParams{.files = 2, .chunks = 3, .chunk_mb = 8};
    PreferIps pi;
    pi.enabled = enabled;
    m.prefer_ips = pi;
    return m;
}

// Replaces the probe stage with one that counts its calls and always names the same two best
// addresses; the cache lives as long as this object, so later prepare calls can reuse a result.
struct FakeSelection {
    int probes = 0;
    PreferIpCache cache;
    SelectionStages stages;
    FakeSelection() {
        stages.cache = &cache;
        stages.probe = [this](const PreferIpConfig& cfg, const std::vector<PreferIpCandidate>& cands) {
            ++probes;
            PreferIpReport r;
            r.host = cfg.host;
            r.enabled = cfg.enabled;
            r.candidates = cands.size();
            r.best = {"104.16.0.7", "172.64.0.8"};
            r.elapsed_ms = 99;
            return r;
        };
    }
    PreparedDownloader prepare(bool enabled, const std::string& base,
                               std::shared_ptr<std::atomic<bool>> pause = std::make_shared<std::atomic<bool>>(false)) {
        return prepare_downloader(manifest(enabled), {}, base, std::move(pause), {}, stages);
    }
};

TEST(DownloadPreparationDownloader, PlanPauseFlagAndPreferredAddresses) {
    FakeSelection sel;
    test::HttpServer api;
    api.reply("/launcher/api/dl-probe", 200, R"({"e":"NONE","d":null})");
    auto pause = std::make_shared<std::atomic<bool>>(false);

    auto prepared = sel.prepare(true, api.base(), pause);
    ASSERT_TRUE(prepared.downloader);
    const Downloader& d = *prepared.downloader;
    EXPECT_EQ(prepared.files_parallel, 2u);
    EXPECT_EQ(d.plan.sources, std::vector<std::string>{kSource});
    EXPECT_EQ(d.plan.timeout, 30s);
    EXPECT_EQ(d.plan.retry_delay_ms, 300u);
    EXPECT_EQ(d.plan.retries, 2u);
    // Six connections, matching 2 parallel files times 3 chunks each.
    EXPECT_EQ(d.plan.connections, 6u);
    // A chunk_mb of 8 becomes a chunk size of 8 MiB.
    EXPECT_EQ(d.plan.chunk_size, 8 * kMiB);
    EXPECT_EQ(d.cancel, pause) << "the job stops on the state's pause flag";
    ASSERT_TRUE(d.preferred);
    EXPECT_EQ(d.preferred->host, kDownloadHost);
    EXPECT_EQ(d.preferred->ips, (std::vector<std::string>{"104.16.0.7", "172.64.0.8"}));

    // The probe result is written to the context section cfpick.
    const auto cf = context_snapshot()["cfpick"];
    EXPECT_EQ(cf["best"], nlohmann::json({"104.16.0.7", "172.64.0.8"}));
    EXPECT_EQ(cf["elapsed_ms"], 99);
    EXPECT_EQ(cf["enabled"], true);

    // The measurement goes to the server in the background.
    ASSERT_TRUE(api.wait_for_requests(1));
    const auto req = api.requests().at(0);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/launcher/api/dl-probe");
    const auto body = nlohmann::json::parse(req.body);
    EXPECT_EQ(body["host"], kDownloadHost);
    // 4 is the number of candidates passed to the probe stage, which the fake copies into its
    // report.
    EXPECT_EQ(body["candidates"], 4);

    // A second job within the ttl reuses the result: no new probe, no new upload,
    // but the section is written again.
    set_context("cfpick", nullptr);
    auto again = sel.prepare(true, api.base(), pause);
    EXPECT_EQ(sel.probes, 1);
    EXPECT_TRUE(again.downloader->preferred);
    EXPECT_FALSE(context_snapshot()["cfpick"].is_null());
    // A second upload would arrive in the background, so the test waits before checking that only
    // one request came.
    std::this_thread::sleep_for(200ms); // an upload would have arrived by now
    EXPECT_EQ(api.request_count(), 1u);
}

TEST(DownloadPreparationDownloader, DisabledResultStillRecordedButNotUsed) {
    FakeSelection sel;
    test::HttpServer api;
    // With prefer_ips disabled the probe result is still recorded, with enabled false, but the
    // downloader gets no preferred addresses.
    auto prepared = sel.prepare(false, api.base());
    EXPECT_FALSE(prepared.downloader->preferred);
    EXPECT_EQ(context_snapshot()["cfpick"]["enabled"], false);
}

TEST(DownloadPreparationDownloader, SwitchedOffSelectionWritesNoSection) {
    FakeSelection sel;
    ::setenv("QUILLANE_NO_PREFER_IP", "1", 1);
    test::HttpServer api;
    auto prepared = sel.prepare(true, api.base());
    EXPECT_FALSE(prepared.downloader->preferred) << "names resolve normally";
    EXPECT_FALSE(context_snapshot().contains("cfpick"));
    EXPECT_EQ(sel.probes, 0);
}

TEST(DownloadPreparationUpload, FailureIsOnlyLogged) {
    // A closed port makes the upload fail; the failure must show up only as the last log line.
    cfpick_upload_task(test::closed_port_base(), nlohmann::json{{"host", "h"}});
    const auto tail = log_tail(5);
    ASSERT_FALSE(tail.empty());
    EXPECT_NE(tail.back().find("cfpick upload failed (ignored): network: "), std::string::npos) << tail.back();
}

TEST(DownloadPreparationHeaders, SyncAndReleaseAfterAJob) {
    test::TempDir dir;
    VerifyCache cache;
    cache.release = "r42";
    ASSERT_TRUE(save_verify_cache(cache, dir.path()));
    struct Case {
        bool succeeded, paused;
        const char* sync;
    } cases[] = {{true, false, "ok"}, {false, true, "paused"}, {false, false, "failed"}};
    for (const auto& c : cases) {
        std::atomic<bool> pause{c.paused};
        set_sync_state_headers(dir.path(), c.succeeded, pause);
        const auto h = game_headers();
        EXPECT_EQ(h.sync, c.sync);
        // The release header comes from the verify cache saved in the folder.
        EXPECT_EQ(h.release, "r42");
    }
    // A folder without a readable cache has no release: the header goes away.
    test::TempDir empty;
    std::atomic<bool> pause{false};
    set_sync_state_headers(empty.path(), true, pause);
    // A folder with no saved cache leaves no release header.
    EXPECT_FALSE(game_headers().release);
}

} // namespace
} // namespace bm

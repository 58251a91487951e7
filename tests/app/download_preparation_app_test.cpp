// The preparation steps on the application state: the manifest from the
// chosen server and the context section of a job.

#include <gtest/gtest.h>

#include <cstdlib>

#include "download_preparation_app.hpp"
#include "services/context.hpp"
#include "support/http_server.hpp"

namespace bm::app {
namespace {

// Clears kManifestFileVar so that load_manifest fetches from the server, as the request count
// confirms; the configured base ends in a slash and still reaches the game-files path.
TEST(DownloadPreparationApp, ManifestFromTheChosenServer) {
    ::unsetenv(kManifestFileVar);
    test::HttpServer api;
    api.reply("/launcher/api/game-files", 200, R"({"release":"r9","files":[]})");
    AppState state;
    state.config.server = api.base() + "/";
    const auto m = load_manifest(state);
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_EQ(m->release, "r9");
    ASSERT_GE(api.request_count(), 1u);
}

TEST(DownloadPreparationApp, DownloadSectionOfAJob) {
    AppState state;
    state.config.sources = {"https://cfg.example.cn/g"};
    Manifest m;
    // One file of 2,500,000 bytes; the section reports total_mb 2.
    m.files = {{"a", 2'500'000, std::string(64, '0')}};
    write_download_context(state, m, "install", std::filesystem::path("/games/Calderine"));
    auto v = context_snapshot()["download"];
    EXPECT_EQ(v["action"], "install");
    EXPECT_EQ(v["game_dir"], "/games/Calderine");
    // The configured source URL is reduced to its host.
    EXPECT_EQ(v["sources"], nlohmann::json({"cfg.example.cn"}));
    EXPECT_EQ(v["total_mb"], 2);
    // at is a Unix time in seconds, checked only to be recent.
    EXPECT_GT(v["at"].get<std::uint64_t>(), 1'700'000'000u);

    // Without a game folder the section's game_dir is null.
    write_download_context(state, m, "check", std::nullopt);
    EXPECT_TRUE(context_snapshot()["download"]["game_dir"].is_null());
}

} // namespace
} // namespace bm::app

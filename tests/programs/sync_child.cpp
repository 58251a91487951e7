// Runs one synchronisation of a game folder, for tests that kill it at
// random points: sync_child GAME_DIR MANIFEST_FILE SOURCE_URL CHUNK_BYTES.
// Exit code 0 when the folder is complete, 1 when files failed, 2 on error.

#include <cstdlib>
#include <string>

#include "download.hpp"
#include "platform/fs.hpp"

int main(int argc, char** argv) {
    if (argc != 5) return 64;
    const std::filesystem::path game_dir = argv[1];
    auto text = bm::platform::read_file(argv[2]);
    if (!text) return 2;
    auto manifest = bm::load_manifest_file(*text);
    if (!manifest) return 2;
    bm::DownloaderPlan plan;
    plan.sources = {argv[3]};
    plan.timeout = std::chrono::milliseconds(5000);
    plan.chunk_size = plan.split_threshold = std::strtoull(argv[4], nullptr, 10);
    plan.chunks = 3;
    plan.connections = 4;
    plan.retry_delay_ms = 10;
    auto d = bm::new_downloader(plan);
    bm::VerifyCache cache = bm::load_verify_cache(game_dir);
    auto r = bm::sync_game_files(*d, game_dir, *manifest, {}, cache, {});
    if (!r) return 2;
    return r->failed.empty() && r->still_bad.issues.empty() ? 0 : 1;
}

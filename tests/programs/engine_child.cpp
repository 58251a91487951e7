// Runs one synchronisation or installation of a game folder, for tests that
// kill it half way:
//   engine_child sync|install FOLDER MANIFEST_FILE SOURCE_URL CHUNK_BYTES
// Exit code 0 when the folder is complete, 1 when files failed (sync) or the
// installation failed, 2 on any other error, 64 on bad arguments.

#include <cstdlib>
#include <string>

#include "files/download.hpp"
#include "folders/install.hpp"
#include "platform/fs.hpp"

int main(int argc, char** argv) {
    if (argc != 6) return 64;
    const std::string mode = argv[1];
    const std::filesystem::path folder = argv[2];
    auto text = bm::platform::read_file(argv[3]);
    if (!text) return 2;
    auto manifest = bm::load_manifest_file(*text);
    if (!manifest) return 2;
    bm::DownloaderPlan plan;
    plan.sources = {argv[4]};
    plan.timeout = std::chrono::milliseconds(5000);
    plan.chunk_size = plan.split_threshold = std::strtoull(argv[5], nullptr, 10);
    plan.chunks = 3;
    plan.connections = 4;
    plan.retry_delay_ms = 10;
    auto d = bm::new_downloader(plan);
    if (mode == "install") return bm::install_game(bm::GameFolder(folder), *manifest, *d, {}, ~0ULL, true, {}) ? 0 : 1;
    if (mode != "sync") return 64;
    bm::VerifyCache cache = bm::load_verify_cache(folder);
    auto r = bm::sync_game_files(*d, folder, *manifest, {}, cache, {});
    if (!r) return 2;
    return r->failed.empty() && r->still_bad.issues.empty() ? 0 : 1;
}

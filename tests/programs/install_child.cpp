// Runs one installation, for tests that kill it half way:
// install_child TARGET MANIFEST_FILE SOURCE_URL CHUNK_BYTES.
// Exit code 0 when installed, 1 on any error.

#include <cstdlib>
#include <string>

#include "clone_jobs.hpp"
#include "platform/fs.hpp"

int main(int argc, char** argv) {
    if (argc != 5) return 64;
    auto text = bm::platform::read_file(argv[2]);
    if (!text) return 1;
    auto manifest = bm::load_manifest_file(*text);
    if (!manifest) return 1;
    bm::DownloaderPlan plan;
    plan.sources = {argv[3]};
    plan.timeout = std::chrono::milliseconds(5000);
    plan.chunk_size = plan.split_threshold = std::strtoull(argv[4], nullptr, 10);
    plan.chunks = 3;
    plan.connections = 4;
    plan.retry_delay_ms = 10;
    auto d = bm::new_downloader(plan);
    auto r = bm::install_game(argv[1], *manifest, *d, {}, ~0ULL, true, {});
    return r ? 0 : 1;
}

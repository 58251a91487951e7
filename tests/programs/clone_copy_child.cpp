// Copies argv[1] into argv[2] with one worker, slowed down on every read, so
// a test can kill it half way.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "folders/copy.hpp"
#include "platform/fs.hpp"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    bm::platform::set_fs_fault_hook([](bm::platform::FsOp op, const std::filesystem::path&) {
        if (op == bm::platform::FsOp::Read) std::this_thread::sleep_for(std::chrono::milliseconds(30));
        return 0;
    });
    bm::CopyOptions opts;
    opts.workers = 1;
    opts.skip_running_check = true;
    opts.free_override = ~0ULL;
    std::atomic<bool> cancel{false};
    auto r = bm::copy_game(argv[1], argv[2], opts, nullptr, cancel);
    std::puts(r ? "done" : r.error().display().c_str());
    return r ? 0 : 1;
}

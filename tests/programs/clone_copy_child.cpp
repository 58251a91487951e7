// Copies or moves a game folder, slowed down or held so a test can kill it
// half way:
//   clone_copy_child copy SOURCE TARGET   one worker, every read slowed; held
//                                         for good once five files are copied
//   clone_copy_child move FROM TO [SETTINGS [PENDING]]
//                                         every delete slowed; held for good
//                                         once five files of the old folder
//                                         are deleted; the new folder
//                                         recorded as game_dir in SETTINGS,
//                                         the move's note kept at PENDING
//   clone_copy_child move-held FROM TO PENDING
//                                         the move held where it would record
//                                         the new folder (after a rename,
//                                         before any settings are saved),
//                                         the note kept at PENDING, until
//                                         killed
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>
#include <unistd.h>

#include "folders/markers.hpp"
#include "folders/move.hpp"
#include "platform/fs.hpp"
#include "services/settings.hpp"
#include "support/fs_faults.hpp"

namespace {

int pak_files_in(const std::filesystem::path& dir) {
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         ++it)
        n += it->path().extension() == ".pak";
    return n;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc > 6) return 2;
    const std::string_view mode = argv[1];
    const bool held = mode == "move-held";
    if (held && argc != 5) return 2;
    const auto slowed = mode == "copy" ? bm::platform::FsOp::Read : bm::platform::FsOp::Remove;
    // Held half way rather than only slowed: a test starved of the processor
    // for a while still finds the work under way when it kills it.
    const std::filesystem::path copied = std::filesystem::path(argv[3]) / "MarrowgateGame/Content";
    const std::filesystem::path deleting = bm::deleting_name(argv[2]);
    std::atomic<int> deleted{0};
    bm::test::FsFaults faults([&](bm::platform::FsOp op, const std::filesystem::path& p) {
        if (op != slowed) return 0;
        const bool half_way = mode == "copy" ? pak_files_in(copied) >= 5
                                             : p.string().starts_with(deleting.string() + "/") &&
                                                   !std::filesystem::is_directory(std::filesystem::symlink_status(p)) &&
                                                   deleted.fetch_add(1) >= 5;
        if (half_way)
            for (;;)
                ::pause();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        return 0;
    });
    bm::CopyOptions opts;
    opts.workers = 1;
    opts.skip_running_check = true;
    opts.free_override = ~0ULL;
    std::atomic<bool> cancel{false};
    if (mode == "move" || held) {
        bm::MoveRecordFn record;
        if (held)
            record = [](const std::filesystem::path&) -> bm::Status {
                std::puts("recording");
                std::fflush(stdout);
                for (;;)
                    ::pause();
            };
        else if (argc >= 5)
            record = [settings = std::filesystem::path(argv[4])](const std::filesystem::path& dir) {
                return bm::save_settings({.game_dir = dir}, settings);
            };
        const std::filesystem::path pending = held ? argv[4] : argc == 6 ? argv[5] : "";
        auto r =
            bm::move_game_dir(bm::GameFolder(argv[2]), bm::GameFolder(argv[3]), opts, nullptr, cancel, record, pending);
        std::puts(r ? std::string(bm::move_outcome_name(*r)).c_str() : r.error().display().c_str());
        return r ? 0 : 1;
    }
    if (mode != "copy" || argc != 4) return 2;
    auto r = bm::copy_game(argv[2], bm::GameFolder(argv[3]), opts, nullptr, cancel);
    std::puts(r ? "done" : r.error().display().c_str());
    return r ? 0 : 1;
}

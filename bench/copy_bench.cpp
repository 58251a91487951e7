// Copy throughput: copy_game (4 workers, hashing every byte into the verify
// cache) next to `cp -a` of the same tree, once as one process and once as
// 4 parallel processes (the 4-worker reference). Every run ends with a
// syncfs of the target, since copy_game flushes before it marks the target
// complete. Usage: bench_copy WORK_DIR [big_count big_mb small_count]

#include <cstdlib>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_util.hpp"
#include "folders/copy.hpp"
#include "platform/file.hpp"

namespace fs = std::filesystem;

namespace {

int sh(const std::string& cmd) {
    const int rc = std::system(cmd.c_str());
    if (rc != 0) fmt::print(stderr, "command failed ({}): {}\n", rc, cmd);
    return rc;
}

void clear(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
    (void)bm::platform::sync_filesystem(p.parent_path());
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    const fs::path work = argv[1];
    const int big = argc > 2 ? std::atoi(argv[2]) : 8;
    const int big_mb = argc > 3 ? std::atoi(argv[3]) : 256;
    const int small = argc > 4 ? std::atoi(argv[4]) : 4000;
    const fs::path src = work / "src";
    const fs::path dst = work / "Games/Calderine-CN";
    fs::create_directories(work / "Games");
    fmt::print("making {} paks of {} MiB and {} small files in {}\n", big, big_mb, small, src.string());
    const auto files = bench::make_game(src, big, big_mb, small);
    {
        const fs::path exe = src / "MarrowgateGame/Binaries/Win64/MarrowgateClient-Win64-Shipping.exe";
        fs::create_directories(exe.parent_path());
        std::ofstream(exe) << "exe";
    }
    std::uint64_t total = 3;
    for (const auto& f : files)
        total += f.second;
    const double gb = static_cast<double>(total) / 1e9;
    setenv("QUILLANE_TESTS_ALLOW_TEMP", "1", 1);
    (void)bm::platform::sync_filesystem(work);

    const auto reference = [&](bool parallel) {
        clear(dst);
        return bench::measure(
            [&] {
                if (parallel) {
                    fs::create_directories(dst);
                    sh(fmt::format("cd '{}' && find . -type f -print0 | xargs -0 -P4 -n 256 cp -a --parents -t '{}'",
                                   src.string(), dst.string()));
                } else {
                    sh(fmt::format("cp -a '{}' '{}'", src.string(), dst.string()));
                }
                (void)bm::platform::sync_filesystem(dst);
            },
            RUSAGE_CHILDREN);
    };
    const auto ours = [&] {
        clear(dst);
        bm::CopyOptions opts;
        opts.skip_running_check = true;
        std::atomic<bool> cancel{false};
        std::atomic<std::uint64_t> reports{0};
        bool ok = false;
        const auto u = bench::measure([&] {
            auto r = bm::copy_game(
                src, bm::GameFolder(dst), opts, [&](const bm::CopyProgress&) { ++reports; }, cancel);
            ok = r.has_value();
            if (!r) fmt::print(stderr, "copy_game: {}\n", r.error().display());
        });
        return std::pair{u, ok};
    };

    (void)reference(false); // warm the page cache for every run alike
    fmt::print("{:<34} {:>10} {:>12}\n", "run (warm source, synced target)", "GB/s", "CPU s/GB");
    const auto cp1 = reference(false);
    fmt::print("{:<34} {:>10.2f} {:>12.2f}\n", "cp -a (1 process)", gb / cp1.wall, cp1.cpu / gb);
    const auto cp4 = reference(true);
    fmt::print("{:<34} {:>10.2f} {:>12.2f}\n", "cp -a (4 processes)", gb / cp4.wall, cp4.cpu / gb);
    const auto [mine, ok] = ours();
    fmt::print("{:<34} {:>10.2f} {:>12.2f}\n", "copy_game 4 workers + SHA-256", gb / mine.wall, mine.cpu / gb);
    clear(dst);
    if (!ok) return 1;
    const double ref = std::max(gb / cp4.wall, gb / cp1.wall);
    fmt::print("ratio {:.3f}\n", (gb / mine.wall) / ref);
    return 0;
}

// Verify throughput: check_files over a synthetic game with 1, 2 and 4
// workers (warm page cache), next to `openssl dgst -sha256` over the same
// files on 4 parallel processes. Usage: bench_verify WORK_DIR [big_count big_mb small_count]

#include <cstring>
#include <fmt/format.h>
#include <sys/wait.h>

#include "bench_util.hpp"
#include "files/verify.hpp"

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    const std::filesystem::path dir = argv[1];
    const int big = argc > 2 ? std::atoi(argv[2]) : 8;
    const int big_mb = argc > 3 ? std::atoi(argv[3]) : 384;
    const int small = argc > 4 ? std::atoi(argv[4]) : 4000;
    fmt::print("making {} paks of {} MiB and {} small files in {}\n", big, big_mb, small, dir.string());
    const auto files = bench::make_game(dir, big, big_mb, small);
    bm::Manifest m;
    std::uint64_t total = 0;
    for (const auto& [rel, size] : files) {
        m.files.push_back({rel, size, std::string(64, '0')}); // digests don't matter: every file is hashed
        total += size;
    }
    const double gb = static_cast<double>(total) / 1e9;
    std::atomic<bool> never{false};
    // Every run starts from a fresh VerifyCache and passes the same flag, which stays false
    // throughout. Only check_files itself is timed.
    auto run = [&](unsigned workers) {
        bm::VerifyCache cache;
        return bench::measure([&] { (void)bm::check_files(dir, m, cache, true, workers, {}, never); });
    };
    (void)run(4); // warm the page cache
    fmt::print("{:<28} {:>10} {:>12} {:>10}\n", "run", "GB/s", "CPU s/GB", "peak MB");
    double ours4 = 0;
    for (unsigned w : {1u, 2u, 4u}) {
        const auto u = run(w);
        // Only the 4-worker rate feeds the final ratio, to match the four openssl processes.
        if (w == 4) ours4 = gb / u.wall;
        fmt::print("{:<28} {:>10.2f} {:>12.2f} {:>10}\n", fmt::format("check_files {} workers", w), gb / u.wall,
                   u.cpu / gb, bench::peak_rss_mb(RUSAGE_SELF));
    }
    // Reference: openssl over the same files, split over 4 processes.
    std::vector<std::vector<std::string>> groups(4);
    std::vector<std::uint64_t> load(4, 0);
    for (const auto& [rel, size] : files) {
        // Greedy balance: each file goes to the group with the smallest byte total so far, and the
        // first such group on a tie. E.g. totals {10, 4, 4, 7} send the next file to group 1.
        const auto k = static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
        groups[k].push_back((dir / rel).string());
        load[k] += size;
    }
    const auto u = bench::measure(
        [&] {
            std::vector<pid_t> pids;
            for (auto& g : groups) {
                // Each child runs openssl once over its whole group. -out /dev/null discards the
                // digests.
                const pid_t pid = fork();
                if (pid == 0) {
                    std::vector<char*> args{const_cast<char*>("openssl"), const_cast<char*>("dgst"),
                                            const_cast<char*>("-sha256"), const_cast<char*>("-out"),
                                            const_cast<char*>("/dev/null")};
                    for (auto& p : g)
                        args.push_back(p.data());
                    args.push_back(nullptr);
                    execvp("openssl", args.data());
                    // This is reached only when execvp failed. _exit skips the atexit handlers and
                    // stdio buffers the child inherited from fork.
                    _exit(127);
                }
                pids.push_back(pid);
            }
            // All four children start before any is waited for, so they hash in parallel.
            for (pid_t p : pids)
                waitpid(p, nullptr, 0);
        },
        RUSAGE_CHILDREN);
    // measure ran under RUSAGE_CHILDREN, so u.cpu is the waited-for children's CPU time.
    const double ref = gb / u.wall;
    fmt::print("{:<28} {:>10.2f} {:>12.2f} {:>10}\n", "openssl dgst x4 processes", ref, u.cpu / gb,
               bench::peak_rss_mb(RUSAGE_CHILDREN));
    // A ratio above 1 means four check_files workers outpaced the four openssl processes.
    fmt::print("ratio {:.2f}\n", ours4 / ref);
    return 0;
}

// Download throughput from a loopback sendfile server: the download pool with
// the default plan's connections, next to the curl program fetching the same
// files with 4 parallel transfers and with one stream.
// The file server runs in a child process, so its work counts against
// neither side; each run is repeated and the median is printed.
// Usage: bench_download WORK_DIR [big_count big_mb small_count [runs]]

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_util.hpp"
#include "file_server.hpp"
#include "platform/tree.hpp"
#include "pool_run.hpp"

namespace {

// Wall seconds of one curl run, and the most descriptors it held open.
std::pair<double, long> run_curl(const std::vector<std::string>& args) {
    long fds = 0;
    const auto u = bench::measure(
        [&] {
            const pid_t pid = fork();
            if (pid == 0) {
                std::vector<char*> argv;
                for (const auto& a : args)
                    argv.push_back(const_cast<char*>(a.c_str()));
                argv.push_back(nullptr);
                const int devnull = ::open("/dev/null", O_WRONLY);
                ::dup2(devnull, 1);
                ::dup2(devnull, 2);
                execvp("curl", argv.data());
                _exit(127);
            }
            bench::DescriptorPeak peak(pid);
            waitpid(pid, nullptr, 0);
            fds = peak.stop();
        },
        RUSAGE_CHILDREN);
    return {u.wall, fds};
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    const std::filesystem::path work = argv[1];
    const int big = argc > 2 ? std::atoi(argv[2]) : 6;
    const int big_mb = argc > 3 ? std::atoi(argv[3]) : 256;
    const int small = argc > 4 ? std::atoi(argv[4]) : 1000;
    const int runs = std::max(1, argc > 5 ? std::atoi(argv[5]) : 3);
    const auto src = work / "src";
    fmt::print("making {} files of {} MiB and {} small files\n", big, big_mb, small);
    const auto files = bench::make_game(src, big, big_mb, small);
    int port = 0;
    const pid_t server = bench::start_server_process({.root = src}, bench::listen_loopback(port));
    const std::string base = fmt::format("http://127.0.0.1:{}", port);
    bm::Manifest m;
    std::uint64_t total = 0;
    for (const auto& [rel, size] : files) {
        m.files.push_back({rel, size, *bm::sha256_file(src / rel)});
        total += size;
    }
    const double gb = static_cast<double>(total) / 1e9;

    bm::DownloaderPlan plan;
    plan.sources = {base};
    (void)bm::download_plan(plan, bm::effective_download_params(m));
    auto curl_args = [&](bool parallel, const std::filesystem::path& dest) {
        std::vector<std::string> a{"curl", "-s", "--no-progress-meter", "--create-dirs"};
        if (parallel) a.insert(a.end(), {"--parallel", "--parallel-max", "4"});
        for (const auto& [rel, size] : files) {
            a.push_back("-o");
            a.push_back((dest / rel).string());
            a.push_back(base + "/" + rel);
        }
        return a;
    };

    bench::Row rows[3] = {{fmt::format("download pool, {} connections", *plan.connections)},
                          {"curl, 4 parallel transfers"},
                          {"curl, one stream"}};
    std::vector<double> barriers; // seconds of the pool runs spent in the closing cache save
    // Each measured run starts with nothing of the others (or of the data
    // made above) still waiting to be written, so the pool's closing
    // barrier pays for its own files only.
    const auto settle = [&] { (void)bm::platform::sync_filesystem(work); };
    for (int run = 0; run < runs; ++run) {
        settle();
        {
            bench::DescriptorPeak fds(::getpid());
            const auto pool = bench::run_pool_once(plan, work / "ours", m.files);
            rows[0].fds = std::max(rows[0].fds, fds.stop());
            barriers.push_back(pool.barrier);
            rows[0].gbps.push_back(gb / pool.usage.wall);
            rows[0].cpu.push_back(pool.usage.cpu / gb);
            rows[0].peak = bench::peak_rss_mb(RUSAGE_SELF);
        }
        for (int k = 1; k <= 2; ++k) {
            settle();
            const auto dest = work / "curl";
            const double c0 = bench::cpu_seconds(RUSAGE_CHILDREN);
            const auto [wall, fds] = run_curl(curl_args(k == 1, dest));
            rows[k].fds = std::max(rows[k].fds, fds);
            rows[k].gbps.push_back(gb / wall);
            rows[k].cpu.push_back((bench::cpu_seconds(RUSAGE_CHILDREN) - c0) / gb);
            rows[k].peak = bench::peak_rss_mb(RUSAGE_CHILDREN);
            std::filesystem::remove_all(dest);
        }
        fmt::print("run {}: pool {:.2f} (cache save {:.2f}s)  curl-4 {:.2f}  curl-1 {:.2f} GB/s  (load {})\n", run + 1,
                   rows[0].gbps.back(), barriers.back(), rows[1].gbps.back(), rows[2].gbps.back(),
                   bench::load_average());
    }
    bench::stop_server_process(server);

    fmt::print("median of {} runs, {:.2f} GB each\n", runs, gb);
    fmt::print("{:<34} {:>10} {:>12} {:>10} {:>10}\n", "run", "GB/s", "CPU s/GB", "peak MB", "peak fds");
    for (const auto& r : rows)
        fmt::print("{:<34} {:>10.2f} {:>12.2f} {:>10} {:>10}\n", r.name, bench::median(r.gbps), bench::median(r.cpu),
                   r.peak, r.fds);
    fmt::print("pool / curl one stream {:.2f}\n", bench::median(rows[0].gbps) / bench::median(rows[2].gbps));
    fmt::print("ratio {:.2f}\n", bench::median(rows[0].gbps) / bench::median(rows[1].gbps));
    return 0;
}

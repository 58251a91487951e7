// A problem report built from 40 MiB of game logs (read, redacted, staged
// and packed; the archive near its limit) against `zip -6` packing the same
// files, in one run, and the peak resident memory the build adds to the idle
// process. Usage: bench_report WORK_DIR RUNS. Medians of RUNS runs (the
// memory: the largest); the last line is "ratio <zip time / our time>".
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "bench_util.hpp"
#include "report/build.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int kLogMb = 8;

// Game-log-like text: a time stamp, a category and words drawn from a large
// made-up vocabulary with identifiers in them, so it packs about as badly as
// a busy real log.
std::string log_text(std::size_t bytes, unsigned seed) {
    std::mt19937_64 rng(seed);
    const char* categories[] = {"LogNet", "LogOnline", "LogStreaming", "LogRHI", "LogSlate", "LogAudio"};
    std::vector<std::string> words;
    for (int i = 0; i < 1024; ++i) {
        std::string w;
        const int len = 3 + static_cast<int>(rng() % 9);
        for (int k = 0; k < len; ++k)
            w += static_cast<char>('a' + rng() % 26);
        words.push_back(std::move(w));
    }
    std::string out;
    out.reserve(bytes + 256);
    while (out.size() < bytes) {
        out += fmt::format("[2026.11.15-{:02}.{:02}.{:02}:{:03}][{:3}]{}: ", rng() % 24, rng() % 60, rng() % 60,
                           rng() % 1000, rng() % 1000, categories[rng() % 6]);
        const int n = 4 + static_cast<int>(rng() % 10);
        for (int k = 0; k < n; ++k)
            out += words[rng() % words.size()] + ' ';
        out += fmt::format("id={:x}{:x}\n", rng() % 0xFFFFF, rng() % 0xFFF);
    }
    out.resize(bytes);
    return out;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fmt::print(stderr, "usage: bench_report WORK_DIR RUNS\n");
        return 64;
    }
    const fs::path work = argv[1];
    const int runs = std::max(1, std::atoi(argv[2]));
    const fs::path logs = work / "Local/MarrowgateGame/Saved/Logs";
    fs::create_directories(logs);
    const char* names[] = {"QuillaneClient.log", "QuillaneClient-backup-2026.11.14-20.00.00.log", "cl_client.log",
                           "CLShield.log", "MarrowgateGame.log"};
    std::string zip_args;
    std::uint64_t total = 0;
    unsigned seed = 1;
    for (const char* name : names) {
        const std::string text = log_text(static_cast<std::size_t>(kLogMb) << 20, seed++);
        std::ofstream(logs / name, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
        zip_args += " '" + (logs / name).string() + "'";
        total += text.size();
    }

    bm::ReportRequest request;
    request.note = "bench";
    request.launcher_version = "26.1115.1";
    request.logs_dir = logs;
    request.crashes_dir = logs.parent_path() / "Crashes";
    request.hosts_file = work / "hosts";
    request.server = "http://127.0.0.1:9";
    request.work_dir = work / "report-tmp";
    request.with_diagnostics = false;
    // As a signed-in player's report: the session token and the login code
    // are removed wherever they stand.
    request.known_secrets = {"tok-7Qx9mZ2aB4wKe81Lm0Zq", "GAME2345"};

    std::vector<double> ours, reference;
    long idle_mib = 0, peak_above_idle_mib = 0;
    std::uint64_t our_bytes = 0, zip_bytes = 0, dropped = 0, files = 0;
    for (int r = 0; r < runs; ++r) {
        const fs::path zip = work / "report.zip";
        bool ok = true;
        const long idle_kib = bench::status_kib("VmRSS");
        bench::reset_peak_rss();
        ours.push_back(bench::measure([&] {
                           auto built = bm::build_report(request, zip);
                           if (!built) {
                               fmt::print(stderr, "report failed: {}\n", built.error().display());
                               ok = false;
                               return;
                           }
                           files = built->info["files"].get<std::uint64_t>();
                           dropped = built->info["dropped"].get<std::uint64_t>();
                       }).wall);
        if (!ok) return 1;
        idle_mib = idle_kib / 1024;
        peak_above_idle_mib = std::max(peak_above_idle_mib, (bench::status_kib("VmHWM") - idle_kib) / 1024);
        our_bytes = fs::file_size(zip);
        fs::remove(zip);

        const fs::path ref = work / "reference.zip";
        const std::string cmd = "zip -6 -q -j '" + ref.string() + "'" + zip_args;
        reference.push_back(bench::measure([&] {
                                if (std::system(cmd.c_str()) != 0) ok = false;
                            }).wall);
        if (!ok) {
            fmt::print(stderr, "zip failed\n");
            return 1;
        }
        zip_bytes = fs::file_size(ref);
        fs::remove(ref);
    }

    const double mine = median(ours), theirs = median(reference);
    fmt::print("report of {:.1f} MiB of logs, {} runs (medians)\n", total / 1048576.0, runs);
    fmt::print("{:<22} {:>9} {:>12} {:>8}\n", "", "seconds", "archive", "MB/s");
    fmt::print("{:<22} {:>9.3f} {:>12} {:>8.1f}\n", "build_report", mine, our_bytes, total / 1e6 / mine);
    fmt::print("{:<22} {:>9.3f} {:>12} {:>8.1f}\n", "zip -6", theirs, zip_bytes, total / 1e6 / theirs);
    fmt::print("entries {} (dropped {}), limit {}\n", files, dropped, bm::kReportArchiveLimit);
    fmt::print("peak memory of build_report: {} MiB above idle ({} MiB idle)\n", peak_above_idle_mib, idle_mib);
    fmt::print("ratio {:.3f}\n", theirs / mine);
    return 0;
}

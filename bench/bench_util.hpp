#pragma once
// Shared bits of the benchmarks: synthetic files, timing and resource use.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace bench {

struct Usage {
    double wall = 0, cpu = 0;
};

inline double cpu_seconds(int who) {
    rusage ru{};
    getrusage(who, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

inline long peak_rss_mb(int who) {
    rusage ru{};
    getrusage(who, &ru);
    return ru.ru_maxrss / 1024;
}

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM"); 0 when missing.
inline long status_kib(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
    return 0;
}

// Starts this process's peak resident size over from what is resident now.
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

template <class F> Usage measure(F&& f, int who = RUSAGE_SELF) {
    const double c0 = cpu_seconds(who);
    const auto t0 = std::chrono::steady_clock::now();
    f();
    Usage u;
    u.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    u.cpu = cpu_seconds(who) - c0;
    return u;
}

// One line of a result table: a throughput and a CPU cost per run.
struct Row {
    std::string name;
    std::vector<double> gbps, cpu;
    long peak = 0;
    long fds = 0; // most descriptors open at once, over all runs
};

// The most descriptors a process held open at once while it was watched,
// counted in /proc/PID/fd every millisecond (the count's own descriptor
// left out when the process watches itself). A sample can miss a peak
// shorter than that.
class DescriptorPeak {
  public:
    explicit DescriptorPeak(pid_t pid)
        : thread_([this, pid] {
              const std::filesystem::path dir = "/proc/" + std::to_string(pid) + "/fd";
              const long own = pid == ::getpid() ? 1 : 0;
              while (!done_.load()) {
                  long n = 0;
                  std::error_code ec;
                  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
                      ++n;
                  peak_ = std::max(peak_.load(), n - own);
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          }) {}
    ~DescriptorPeak() { stop(); }
    long stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        return peak_;
    }

  private:
    std::atomic<bool> done_{false};
    std::atomic<long> peak_{0};
    std::thread thread_;
};

inline std::string load_average() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Writes pseudo-random files: `big` files of `big_mb` MiB and `small` files
// of 4-64 KiB. Returns (relative path, size).
inline std::vector<std::pair<std::string, std::uint64_t>> make_game(const std::filesystem::path& dir, int big,
                                                                    int big_mb, int small) {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    std::mt19937_64 rng(42);
    std::vector<char> buf(1 << 20);
    auto fill = [&] {
        for (std::size_t i = 0; i + 8 <= buf.size(); i += 8) {
            const auto v = rng();
            std::memcpy(buf.data() + i, &v, 8);
        }
    };
    for (int i = 0; i < big; ++i) {
        const std::string rel = "MarrowgateGame/Content/Paks/pakchunk" + std::to_string(i) + "-WindowsClient.pak";
        std::filesystem::create_directories((dir / rel).parent_path());
        std::ofstream f(dir / rel, std::ios::binary);
        for (int m = 0; m < big_mb; ++m) {
            fill();
            f.write(buf.data(), static_cast<std::streamsize>(buf.size()));
        }
        out.emplace_back(rel, static_cast<std::uint64_t>(big_mb) << 20);
    }
    fill();
    for (int i = 0; i < small; ++i) {
        const std::string rel = "Engine/Content/d" + std::to_string(i / 200) + "/f" + std::to_string(i) + ".uasset";
        std::filesystem::create_directories((dir / rel).parent_path());
        const std::size_t size = 4096 + (rng() % (60 * 1024));
        std::ofstream f(dir / rel, std::ios::binary);
        f.write(buf.data() + (i * 4099) % (buf.size() - size), static_cast<std::streamsize>(size));
        out.emplace_back(rel, size);
    }
    return out;
}

} // namespace bench

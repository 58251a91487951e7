// Both fingerprint collectors on this machine against `cat` reading the same
// system files in one process. Medians of BENCH_RUNS runs; the last line is
// "ratio <cat time / collectors' time>".

#include "fp_abi.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <glob.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The files the Linux source reads, where this machine has them.
std::vector<std::string> source_files() {
    const char* patterns[] = {
        "/sys/firmware/dmi/tables/*",
        "/sys/firmware/dmi/entries/*/raw",
        "/sys/firmware/acpi/tables/FACP",
        "/sys/class/dmi/id/product_name",
        "/sys/class/dmi/id/board_name",
        "/sys/block/*/dev",
        "/sys/block/*/removable",
        "/sys/block/*/device/vendor",
        "/sys/block/*/device/model",
        "/sys/block/*/device/serial",
        "/sys/block/*/device/vpd_pg80",
        "/sys/block/*/device/vpd_pg83",
        "/sys/block/*/device/wwid",
        "/sys/class/net/*/type",
        "/sys/class/net/*/address",
        "/sys/class/net/*/addr_len",
        "/sys/class/net/*/addr_assign_type",
        "/sys/class/net/*/ifindex",
        "/sys/class/net/*/uevent",
        "/sys/bus/pci/devices/*/class",
        "/sys/bus/pci/devices/*/vendor",
        "/sys/bus/pci/devices/*/device",
        "/sys/bus/pci/devices/*/subsystem_vendor",
        "/sys/bus/pci/devices/*/subsystem_device",
        "/sys/bus/pci/devices/*/revision",
        "/sys/class/drm/*/edid",
        "/sys/class/tpm/*/tpm_version_major",
        "/etc/machine-id",
        "/proc/self/mountinfo",
    };
    std::vector<std::string> files;
    for (const char* pattern : patterns) {
        glob_t g{};
        if (glob(pattern, 0, nullptr, &g) == 0)
            for (std::size_t i = 0; i < g.gl_pathc; ++i)
                files.emplace_back(g.gl_pathv[i]);
        globfree(&g);
    }
    return files;
}

double cat_once(const std::vector<std::string>& files) {
    std::vector<char*> argv{const_cast<char*>("cat")};
    for (const auto& f : files)
        argv.push_back(const_cast<char*>(f.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto t0 = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "cat", &actions, nullptr, argv.data(), environ) != 0) return 0;
    int status = 0;
    waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

} // namespace

int main(int argc, char** argv) {
    const int runs = std::max(1, argc > 1 ? std::atoi(argv[1]) : 9);
    static char values[8192], reasons[4096], json[16384];
    std::vector<double> c1, c2, both, cat;
    brmr_fp_collect(values, sizeof values, reasons, sizeof reasons); // warm the caches once
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        const int ok1 = brmr_fp_collect(values, sizeof values, reasons, sizeof reasons);
        const auto t1 = Clock::now();
        const auto len = brmr_fp2_collect(json, sizeof json, nullptr, 0);
        const auto t2 = Clock::now();
        if (!ok1 || !len) {
            std::fprintf(stderr, "a collector failed\n");
            return 1;
        }
        c1.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        c2.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
        both.push_back(c1.back() + c2.back());
    }
    const auto files = source_files();
    for (int i = 0; i < runs; ++i)
        cat.push_back(cat_once(files));
    std::printf("%-34s %10s\n", "what (median of runs)", "ms");
    std::printf("%-34s %10.2f\n", "collector 1", median(c1));
    std::printf("%-34s %10.2f\n", "collector 2", median(c2));
    std::printf("%-34s %10.2f\n", "both collectors", median(both));
    std::printf("%-34s %10.2f\n", ("cat of the same " + std::to_string(files.size()) + " files").c_str(), median(cat));
    std::printf("runs %d\nratio %.2f\n", runs, median(cat) / median(both));
    return 0;
}

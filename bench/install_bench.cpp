// What the install command adds to the engine: a full install of the
// download benchmark's game through the command host (pick_install_parent,
// then start_download with its "dl-progress" events) next to the download
// pool's own run over the same files, alternating, in one run. The file
// server (files, the manifest and the ping) runs in a child process of its
// own. Each run is repeated and the median is printed; the last line is
// "ratio <command throughput / pool throughput>".
// Usage: bench_install WORK_DIR [big_count big_mb small_count [runs]]

#include <fmt/format.h>
#include <fstream>

#include "base/json.hpp"
#include "bench_util.hpp"
#include "file_server.hpp"
#include "platform/tree.hpp"
#include "pool_run.hpp"
#include "support/command_harness.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kExe = "MarrowgateGame/Binaries/Win64/MarrowgateClient-Win64-Shipping.exe";
constexpr auto kInstallTimeout = std::chrono::minutes(30);
// One unforced event per interval, and the forced first and last ones.
constexpr double kEventInterval = 0.2;

struct CommandRun {
    double wall = 0;
    std::size_t events = 0;
};

// One fresh command host: picks `parent` as the installation place and
// times start_download from its request to its answer.
std::optional<CommandRun> install_through_host(const fs::path& launcher_json, const fs::path& data_dir,
                                               const fs::path& parent, const fs::path& search_root,
                                               const fs::path& home) {
    bm::test::CommandHost host(launcher_json, data_dir,
                               {{"HOME", home.string()},
                                {"QUILLANE_TESTS_SEARCH_ROOTS", search_root.string()},
                                {"QUILLANE_TESTS_ALLOW_TEMP", "1"}});
    if (!host.ready()) {
        fmt::print(stderr, "command host did not start\n");
        return std::nullopt;
    }
    host.send(json{{"pick", parent.string()}});
    if (const auto picked = host.call("pick_install_parent"); picked.value("ok", false) != true) {
        fmt::print(stderr, "pick_install_parent: {}\n", picked.dump());
        return std::nullopt;
    }
    json answer;
    const auto u = bench::measure([&] { answer = host.call("start_download", json::object(), kInstallTimeout); });
    if (answer.value("ok", false) != true) {
        fmt::print(stderr, "start_download: {}\n", answer.dump());
        return std::nullopt;
    }
    CommandRun run{.wall = u.wall};
    for (const auto& line : host.lines())
        if (line.is_object() && line.value("event", "") == "dl-progress") ++run.events;
    (void)host.finish();
    return run;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    const fs::path work = argv[1];
    const int big = argc > 2 ? std::atoi(argv[2]) : 6;
    const int big_mb = argc > 3 ? std::atoi(argv[3]) : 256;
    const int small = argc > 4 ? std::atoi(argv[4]) : 1000;
    const int runs = std::max(1, argc > 5 ? std::atoi(argv[5]) : 3);
    const auto src = work / "src";
    fmt::print("making {} files of {} MiB and {} small files\n", big, big_mb, small);
    auto files = bench::make_game(src, big, big_mb, small);
    fs::create_directories((src / kExe).parent_path());
    std::ofstream(src / kExe) << "exe";
    files.emplace_back(kExe, 3);

    // The manifest names its own source, so the port comes first.
    int port = 0;
    const int listener = bench::listen_loopback(port);
    const std::string base = fmt::format("http://127.0.0.1:{}", port);
    bm::Manifest m;
    m.version = 2;
    m.release = "bench";
    m.sources = {base + "/g"};
    std::uint64_t total = 0;
    for (const auto& [rel, size] : files) {
        m.files.push_back({rel, size, *bm::sha256_file(src / rel)});
        total += size;
    }
    const double gb = static_cast<double>(total) / 1e9;
    bench::Site site{.root = src,
                     .files_prefix = "/g/",
                     .replies = {{"/launcher/api/game-files", bm::json::dump(bm::json::to_value(m))},
                                 {"/launcher/api/ping", R"({"e":"NONE","d":"pong"})"}}};
    const pid_t server = bench::start_server_process(site, listener);

    const fs::path launcher_json = work / "launcher.json";
    std::ofstream(launcher_json) << R"({"server":")" << base << R"(/"})";
    fs::create_directories(work / "roots");
    fs::create_directories(work / "home");

    bm::DownloaderPlan plan;
    plan.sources = m.sources;
    (void)bm::download_plan(plan, bm::effective_download_params(m));

    bench::Row pool{fmt::format("download pool, {} connections", *plan.connections)};
    bench::Row command{"start_download via the command host"};
    std::vector<double> event_rates;
    bool events_within_limit = true;
    const auto settle = [&] { (void)bm::platform::sync_filesystem(work); };
    for (int run = 0; run < runs; ++run) {
        settle();
        {
            const auto u = bench::run_pool_once(plan, work / "ours", m.files).usage;
            pool.gbps.push_back(gb / u.wall);
            pool.cpu.push_back(u.cpu / gb);
            pool.peak = bench::peak_rss_mb(RUSAGE_SELF);
        }
        settle();
        {
            const fs::path parent = work / "place";
            const fs::path data = work / fmt::format("data{}", run);
            const double c0 = bench::cpu_seconds(RUSAGE_CHILDREN);
            const auto r = install_through_host(launcher_json, data, parent, work / "roots", work / "home");
            if (!r) {
                bench::stop_server_process(server);
                return 1;
            }
            // The host's CPU from its start to its end, start-up included.
            command.gbps.push_back(gb / r->wall);
            command.cpu.push_back((bench::cpu_seconds(RUSAGE_CHILDREN) - c0) / gb);
            command.peak = bench::peak_rss_mb(RUSAGE_CHILDREN);
            const auto allowed = static_cast<std::size_t>(r->wall / kEventInterval) + 2;
            if (r->events > allowed) events_within_limit = false;
            event_rates.push_back(static_cast<double>(r->events > 2 ? r->events - 2 : 0) / r->wall);
            fmt::print("run {}: pool {:.2f}  command {:.2f} GB/s, {} dl-progress events in {:.2f} s (at most {})  "
                       "(load {})\n",
                       run + 1, pool.gbps.back(), command.gbps.back(), r->events, r->wall, allowed,
                       bench::load_average());
            fs::remove_all(parent);
            fs::remove_all(data);
        }
    }
    bench::stop_server_process(server);

    fmt::print("median of {} runs, {:.2f} GB each\n", runs, gb);
    fmt::print("{:<40} {:>10} {:>12} {:>10}\n", "run", "GB/s", "CPU s/GB", "peak MB");
    for (const auto* r : {&pool, &command})
        fmt::print("{:<40} {:>10.2f} {:>12.2f} {:>10}\n", r->name, bench::median(r->gbps), bench::median(r->cpu),
                   r->peak);
    fmt::print("paced dl-progress events per second, besides the first and the last (median) {:.2f}; "
               "within 5 per second in every run: {}\n",
               bench::median(event_rates), events_within_limit ? "yes" : "no");
    fmt::print("ratio {:.2f}\n", bench::median(command.gbps) / bench::median(pool.gbps));
    return 0;
}

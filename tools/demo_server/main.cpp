// The local stand-in for the project's server, as a program for the demo and
// for tests that start it as a process.
//
//   demo_server [--port N] [--dir DIR] [--mode NAME] [--no-update]
//               [--port-file FILE] [--pubkey-file FILE] [--launcher-json FILE] [--managed-dir DIR]
//
// --port 0 takes any free port; the port file (written once it answers) says
// which. The public key file holds the BM_UPDATER_PUBKEY setting of this
// run's key. Ends cleanly on SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <fmt/format.h>

#include "demo_server/stand_in.hpp"

namespace {

bool write_file(const std::filesystem::path& path, const std::string& text) {
    if (path.empty()) return true;
    // Written beside and renamed, so a reader never sees half of it.
    const auto tmp = path.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) return false;
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    return !ec;
}

int usage(const std::string& why) {
    std::fprintf(stderr,
                 "demo_server: %s\nusage: demo_server [--port N] [--dir DIR] [--mode NAME] [--no-update] "
                 "[--port-file FILE] [--pubkey-file FILE] [--launcher-json FILE] [--managed-dir DIR]\nmodes: %s\n",
                 why.c_str(), bm::demo::mode_names().c_str());
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> opt{{"--port", "18700"}, {"--dir", "demo"}, {"--mode", "normal"}};
    bool offer_update = true;
    for (int i = 1; i < argc; ++i) {
        const std::string k = argv[i];
        if (k == "--no-update") {
            offer_update = false;
            continue;
        }
        if (i + 1 >= argc || !k.starts_with("--")) return usage("bad argument " + k);
        opt[k] = argv[++i];
    }

    bm::demo::StandInOptions options;
    try {
        options.port = std::stoi(opt["--port"]);
    } catch (...) {
        return usage("bad port " + opt["--port"]);
    }
    const auto mode = bm::demo::parse_mode(opt["--mode"]);
    if (!mode) return usage("unknown mode " + opt["--mode"]);
    options.mode = *mode;
    options.dir = opt["--dir"];
    options.offer_update = offer_update;

    // Blocked before any thread starts, so only sigwait below sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    auto server = bm::demo::StandIn::start(options);
    if (!server) {
        std::fprintf(stderr, "demo_server: %s\n", server.error().display().c_str());
        return 1;
    }
    auto& s = **server;
    std::optional<std::filesystem::path> managed;
    if (!opt["--managed-dir"].empty()) managed = opt["--managed-dir"];
    if (!write_file(opt["--pubkey-file"], s.public_key_setting() + "\n") ||
        !write_file(opt["--launcher-json"], s.launcher_json(managed)) ||
        !write_file(opt["--port-file"], fmt::format("{}\n", s.port()))) {
        std::fprintf(stderr, "demo_server: cannot write its files\n");
        return 1;
    }
    std::printf("demo server on %s (mode %s, reports kept in %s); login code %s\n", s.base().c_str(),
                std::string(bm::demo::mode_name(s.mode())).c_str(), options.dir.c_str(),
                std::string(bm::demo::kDemoLoginCode).c_str());
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stop_signals, &sig);
    s.stop();
    const auto got = s.received();
    std::printf("demo server stopped: %zu problem report(s), %zu device report(s) received\n", got.reports.size(),
                got.device_reports.size());
    return 0;
}

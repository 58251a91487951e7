/*
 * Builds a temporary game folder whose client executable is a copy of a test program. The launch
 * configuration passes that program the path of a record file through its environment, and each
 * run appends one JSON line there, which runs() reads back. reset and the destructor kill every
 * recorded pid still alive and every process whose argv[0] is the executable's Wine drive path,
 * then delete the record. The file also has /proc helpers, a StubLaunchServer whose bound
 * functions read its fields only when called, and helpers that read the log ring.
 */
#include "support/fake_game.hpp"

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sys/stat.h>
#include <thread>

#include "services/log.hpp"

namespace bm::test {

FakeGameFolder::FakeGameFolder(const char* program) : game_(dir_ / "game"), record_(dir_ / "runs.jsonl") {
    const auto exe = game_ / kGameExeRel;
    std::filesystem::create_directories(exe.parent_path());
    // copy_file without options throws if the executable already exists, so each folder is filled
    // once.
    std::filesystem::copy_file(std::filesystem::path(BM_TEST_BINARY_DIR) / "tests" / program, exe);
    ::chmod(exe.c_str(), 0755);
    dir_.write("game/MarrowgateGame/Binaries/Win64/CLProxyReal.dll", "net module");
}

FakeGameFolder::~FakeGameFolder() { reset(); }

void FakeGameFolder::reset() {
    for (const auto& run : runs()) {
        // Runs with no pid or a pid of 0 are skipped, and so are pids that have already ended.
        const int pid = run.value("pid", 0);
        if (pid > 0 && process_alive(pid)) ::kill(pid, SIGKILL);
    }
    // A game under Wine is known here by its path as Wine shows it.
    for (const int pid : processes_with_argv0(wine_drive_path(game_ / kGameExeRel)))
        ::kill(pid, SIGKILL);
    // The error code keeps a record that was never written from throwing.
    std::error_code ec;
    std::filesystem::remove(record_, ec);
}

LaunchConfig FakeGameFolder::config(std::string script) const {
    return LaunchConfig{.executable = kGameExeRel,
                        .env = {{"FAKE_GAME_RECORD", record_.string()}, {"FAKE_GAME_SCRIPT", std::move(script)}}};
}

std::vector<nlohmann::json> FakeGameFolder::runs() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(record_);
    std::string line;
    while (std::getline(in, line)) {
        // Parsing without exceptions skips a malformed or half-written line instead of throwing.
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
}

bool FakeGameFolder::wait_for_runs(std::size_t n, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (runs().size() < n) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string wine_drive_path(const std::filesystem::path& p) {
    // For example, /tmp/a/game.exe becomes Z:\tmp\a\game.exe.
    std::string out = "Z:" + p.string();
    std::replace(out.begin(), out.end(), '/', '\\');
    return out;
}

std::vector<int> processes_with_argv0(const std::string& argv0) {
    std::vector<int> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        // Entries such as "self" parse to 0 and are skipped. cmdline holds NUL-separated
        // arguments, so reading up to the first NUL gives argv[0].
        const int pid = std::atoi(entry.path().filename().c_str());
        std::ifstream in(entry.path() / "cmdline");
        std::string first;
        if (pid > 0 && std::getline(in, first, '\0') && first == argv0 && process_alive(pid)) out.push_back(pid);
    }
    return out;
}

bool process_alive(int pid) {
    // A zombie counts as ended.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    // The last ')' ends the command name, which may itself hold spaces or parentheses, and the
    // state letter follows ") ". For example, "42 (sleep) S ..." gives 'S'.
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

LaunchServer StubLaunchServer::bind() {
    return LaunchServer{
        .launch_config = [this]() -> Result<LaunchConfig> {
            // A set config_error wins over config.
            if (config_error) return fail(*config_error);
            return config;
        },
        .game_ticket = [this]() { return ticket(++ticket_calls); },
        .hosts_config = [this]() -> Result<HostsConfig> { return hosts; },
        .auth_me = [this]() { return user; },
    };
}

std::size_t log_line_count() { return log_tail(kLogRingLines).size(); }

std::vector<std::string> log_lines_since(std::size_t before) {
    const auto all = log_tail(kLogRingLines);
    std::vector<std::string> out;
    for (std::size_t i = before; i < all.size(); ++i) {
        const auto& l = all[i];
        // Drops everything up to and including the first "] ". A line without one is kept whole.
        const auto p = l.find("] ");
        out.push_back(p == std::string::npos ? l : l.substr(p + 2));
    }
    return out;
}

} // namespace bm::test

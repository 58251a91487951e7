// Stands in for the game client in launch tests. Each run appends one JSON
// line to its record (argv, environment, working folder, pid) and then acts
// out one step of FAKE_GAME_SCRIPT, a comma-separated list where run n takes
// entry n (the last entry repeats):
//   ready | failed | both      signal the patch events, then linger
//   exit:N                     end with exit code N at once
//   signal:N                   die by signal N
//   hang                       signal nothing, linger
// Lingering ends when killed or after FAKE_GAME_LINGER_MS (default 60000).
// FAKE_GAME_HOLD, when set, names a file: the run is recorded at once but
// acts out its step only once that file exists, so a test can look at what
// the launcher did before the game does anything.
// FAKE_GAME_LOG = logs | win64 | none says where cl_client.log goes
// (default win64); it names the failed event so the launcher can find it.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/named_event.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace {

std::string env_or(const char* name, std::string fallback) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : fallback;
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const auto p = s.find(sep, start);
        out.push_back(s.substr(start, p - start));
        if (p == std::string::npos) break;
        start = p + 1;
    }
    return out;
}

std::size_t count_lines(const fs::path& p) {
    std::ifstream in(p);
    std::size_t n = 0;
    std::string line;
    while (std::getline(in, line))
        ++n;
    return n;
}

void signal_event(const char* var) {
    const char* name = std::getenv(var);
    if (name == nullptr) return;
    if (auto ev = bm::platform::open_named_event(name)) ev->set();
}

void write_client_log(const std::string& where) {
    if (where == "none") return;
    fs::path dir;
    if (where == "logs") {
        dir = fs::path(env_or("LOCALAPPDATA", ".")) / "MarrowgateGame" / "Saved" / "Logs";
    } else {
        dir = fs::current_path() / "MarrowgateGame" / "Binaries" / "Win64";
    }
    fs::create_directories(dir);
    std::ofstream out(dir / "cl_client.log", std::ios::app);
    for (int i = 1; i <= 20; ++i)
        out << "fixes: step " << i << "\r\n";
    out << "fixes: event " << env_or("CL_CLIENT_FIXES_FAILED_EVENT", "-") << "\r\n";
    out << "fixes: could not start\n";
}

void wait_for_release(const fs::path& file) {
    // Bounded, so a test that failed before releasing leaves no game behind.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    std::error_code ec;
    while (!fs::exists(file, ec) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

[[noreturn]] void linger() {
    const auto ms = std::stol(env_or("FAKE_GAME_LINGER_MS", "60000"));
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    std::exit(0);
}

} // namespace

int main(int argc, char** argv) {
    const fs::path record = env_or("FAKE_GAME_RECORD", (fs::current_path() / "fake_game_runs.jsonl").string());
    const std::size_t run = count_lines(record);

    nlohmann::json rec;
    rec["pid"] = static_cast<long>(::getpid());
    rec["cwd"] = fs::current_path().string();
    rec["argv"] = std::vector<std::string>(argv, argv + argc);
    rec["env"] = nlohmann::json::object();
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        rec["env"][entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
    {
        std::ofstream out(record, std::ios::app);
        out << rec.dump() << "\n";
    }
    if (const char* hold = std::getenv("FAKE_GAME_HOLD")) wait_for_release(hold);

    const auto steps = split(env_or("FAKE_GAME_SCRIPT", "ready"), ',');
    const std::string step = steps[std::min(run, steps.size() - 1)];

    if (step.starts_with("exit:")) return static_cast<int>(std::stoul(step.substr(5), nullptr, 0));
    if (step.starts_with("signal:")) {
        const int sig = std::stoi(step.substr(7));
        std::signal(sig, SIG_DFL);
        std::raise(sig);
        return 99;
    }
    if (step == "failed" || step == "both") {
        write_client_log(env_or("FAKE_GAME_LOG", "win64"));
        // Failed first: a watcher that looks between the two signals must
        // see a failure, never a ready patch the failure has not joined yet.
        signal_event("CL_CLIENT_FIXES_FAILED_EVENT");
        if (step == "both") signal_event("CL_CLIENT_FIXES_READY_EVENT");
    } else if (step == "ready") {
        signal_event("CL_CLIENT_FIXES_READY_EVENT");
    }
    linger();
}

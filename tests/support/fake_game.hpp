#pragma once
// A game folder whose client is tests/programs/fake_game, and a launch server
// stand-in that answers the four launch calls from fixed records.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "launch/launch.hpp"
#include "support/http_server.hpp" // kLoadedDeadline
#include "support/temp_dir.hpp"

namespace bm::test {

inline constexpr const char* kGameExeRel = "MarrowgateGame/Binaries/Win64/MarrowgateClient-Win64-Shipping.exe";

class FakeGameFolder {
  public:
    // `program`: the fake game built for this system, or "fake_game_win.exe",
    // the Windows one for launches under Wine (its runs record "winpid").
    explicit FakeGameFolder(const char* program = "fake_game");
    ~FakeGameFolder(); // ends every fake game it started that still runs

    const std::filesystem::path& game() const { return game_; }
    const std::filesystem::path& record() const { return record_; }
    const TempDir& temp() const { return dir_; }

    // A launch configuration that runs the fake game with `script` and
    // records into record().
    LaunchConfig config(std::string script) const;
    // One JSON object per start of the fake game, oldest first.
    std::vector<nlohmann::json> runs() const;
    // Ends every fake game still running (also under Wine) and forgets the
    // recorded starts.
    void reset();
    // Polls until `n` starts are recorded or `timeout` passes.
    bool wait_for_runs(std::size_t n, std::chrono::milliseconds timeout = kLoadedDeadline) const;

  private:
    TempDir dir_;
    std::filesystem::path game_;
    std::filesystem::path record_;
};

bool process_alive(int pid);
// "Z:\…", the path of a file on the Wine prefix's root drive.
std::string wine_drive_path(const std::filesystem::path& p);
// The live processes whose first argument is `argv0` (Wine shows a Windows
// program's path there).
std::vector<int> processes_with_argv0(const std::string& argv0);

struct StubLaunchServer {
    LaunchConfig config;
    HostsConfig hosts{.ip = "10.1.2.3", .domains = {"api.calderine.cn", "cdn.calderine.cn"}};
    Result<User> user =
        User{.id = "7", .username = "p", .nickname = "P", .public_id = "0123456789abcdef0123456789abcdef"};
    std::function<Result<std::string>(int call)> ticket = [](int call) {
        return Result<std::string>("ticket-" + std::to_string(call));
    };
    std::optional<CoreError> config_error;
    int ticket_calls = 0;

    // Hands out functions bound to this object; it must outlive them.
    LaunchServer bind();
};

// The bodies of the launcher log lines written since `before` lines.
std::vector<std::string> log_lines_since(std::size_t before);
std::size_t log_line_count();

} // namespace bm::test

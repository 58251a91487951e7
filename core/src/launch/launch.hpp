#pragma once
// Starting the game for the signed-in player: the server's launch
// configuration and ticket become a command line and environment, the two
// named events of the patch handshake are created, and the game process is
// started once every check has passed.

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/named_event.hpp"
#include "platform/process.hpp"
#include "server/api_records.hpp"
#include "server/launch_records.hpp"

namespace bm {

// The project's host names that the game may be redirected for: its two
// development domains, its main domain and its cloud storage site.
inline constexpr std::array<std::string_view, 4> kRedirectDomainSuffixes{".calderine-dev.cn", ".calderine-test.cn",
                                                                         ".calderine.cn", ".oss.calderine.cn"};

struct PreparedLaunch {
    std::filesystem::path executable;
    std::vector<std::string> args;
    std::map<std::string, std::string> env; // added on top of our own environment
};

struct PatchEvents {
    std::string ready_name;
    std::shared_ptr<platform::NamedEvent> ready;
    std::string failed_name;
    std::shared_ptr<platform::NamedEvent> failed;
};

struct CheckedHosts {
    std::string ip;                   // standard text form
    std::vector<std::string> domains; // sorted, no duplicates
};

struct LaunchedGame {
    platform::Process process;
    std::optional<PatchEvents> events;
};

// The server calls a launch makes, each with the session token already bound.
struct LaunchServer {
    std::function<Result<LaunchConfig>()> launch_config;
    std::function<Result<std::string>()> game_ticket;
    std::function<Result<HostsConfig>()> hosts_config;
    std::function<Result<User>()> auth_me;
};

// The launch calls on the project's API at `server_base_url` with the session
// token.
LaunchServer api_launch_server(const std::string& server_base_url, std::string token);

Result<LaunchedGame> launch_game_process(std::string_view server_base_url, std::string_view token,
                                         const std::filesystem::path& game_dir);
// The same launch with the server calls given.
Result<LaunchedGame> launch_game_process(const LaunchServer& server, std::string_view server_base_url,
                                         const std::filesystem::path& game_dir);

Result<PreparedLaunch> prepare_launch(const LaunchConfig& cfg, const std::filesystem::path& game_dir,
                                      std::string_view ticket, std::string_view server_base_url);
Result<std::string> expand_placeholders(std::string_view text, const std::map<std::string, std::string>& vars);

std::optional<PatchEvents> create_patch_event_pair();
// Creates a manual-reset event, not signalled, kept alive for the rest of the
// process.
std::shared_ptr<platform::NamedEvent> create_named_event(std::string_view name);

bool net_module_present(const std::filesystem::path& game_dir);

Result<CheckedHosts> validate_hosts_config(const HostsConfig& hosts);
std::string hosts_override_text(const CheckedHosts& hosts);

Result<platform::Process> spawn_game(const PreparedLaunch& launch, const std::filesystem::path& game_dir);

} // namespace bm

#pragma once
// The installation's read-only configuration, launcher.json beside the
// executable.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace bm {

struct LauncherConfig {
    std::string server;
    std::filesystem::path game_dir; // empty: not set
    std::optional<std::filesystem::path> managed_dir;
    std::vector<std::string> sources;
    std::optional<std::string> update_url;
    std::vector<std::string> servers;
    std::vector<std::string> update_urls;
    std::vector<std::string> endpoint_lists;
};

// Reads and checks launcher.json; every failure is CoreError::Config.
Result<LauncherConfig> load_launcher_config(const std::filesystem::path& path);
Status validate_launcher_config(const LauncherConfig& config);
// The configured signed-list URLs, or the one built-in URL when none are set.
std::vector<std::string> endpoint_list_urls(const LauncherConfig& config);
// `server` without trailing '/' characters.
std::string_view server_base(const LauncherConfig& config);
// The built-in signed endpoint-list URL on the project's download host.
std::string_view builtin_endpoint_list_url();
// True when the text begins with "https://" or "http://" (case-sensitive).
bool has_http_scheme(std::string_view url);

} // namespace bm

template <> struct bm::json::Record<bm::LauncherConfig> {
    static constexpr std::string_view name = "LauncherConfig";
    static constexpr auto fields = std::tuple{
        required("server", &LauncherConfig::server),
        defaulted("game_dir", &LauncherConfig::game_dir),
        optional("managed_dir", &LauncherConfig::managed_dir),
        defaulted("sources", &LauncherConfig::sources),
        optional("update_url", &LauncherConfig::update_url),
        defaulted("servers", &LauncherConfig::servers),
        defaulted("update_urls", &LauncherConfig::update_urls),
        defaulted("endpoint_lists", &LauncherConfig::endpoint_lists),
    };
};

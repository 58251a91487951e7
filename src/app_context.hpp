#pragma once
// The launcher's build-time configuration of its window and page: identity,
// the window, the content security policy, the page's permissions, the
// self-updater's settings and the embedded page files.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/version.hpp"
#include "shell/config.hpp"

namespace bm::app {

struct AppContext {
    std::string product_name = "Brightmere";
    std::string main_binary_name = "BrightMere";
    std::string version{kLauncherVersion};
    std::string identifier = "cn.brightmere.launcher";
    std::string package_name = "launcher-app";

    shell::WindowConfig window;
    std::string csp;
    // Settings of the shell's services by name; "updater" holds `pubkey`,
    // `dangerousInsecureTransportProtocol`, `requireSignedVersion`, `windows`.
    nlohmann::ordered_json plugins;
    // Shell operations the page may call beside the launcher's commands.
    std::vector<std::string> page_operations;
    std::span<const shell::Asset> assets;

    shell::ShellConfig shell_config() const;
};

// The page's policy (ui/content-security-policy.txt, embedded at build time)
// with the chat platform's image host (an https origin).
std::string content_security_policy(std::string_view image_host);

// Builds the context from the given build settings. Fails on a malformed
// updater key, an image host that is not an https origin, or an asset table
// without the start page.
Result<AppContext> build_app_context(std::string_view updater_pubkey, std::string_view image_host,
                                     std::span<const shell::Asset> assets);

// The context of this build (its updater key, BM_KOOK_IMAGE_HOST, ui/).
Result<AppContext> app_context();

// The updater's `pubkey` when it is a non-empty text, else none.
std::optional<std::string> updater_pubkey(const AppContext& context);
std::optional<std::string> updater_pubkey();

} // namespace bm::app

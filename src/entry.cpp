#include "entry.hpp"

#include "config.hpp"
#include "log.hpp"
#include "platform/identity.hpp"
#include "platform/paths.hpp"

namespace bm::app {

std::filesystem::path launcher_config_path() {
    if (auto exe = platform::executable_path(); exe && exe->has_parent_path())
        return exe->parent_path() / "launcher.json";
    return "launcher.json";
}

int run_entry() {
    platform::set_app_identity(platform::kAppIdentifier);
    auto config = load_launcher_config(launcher_config_path());
    if (!config) {
        app_log("launcher.json: " + config.error().display());
        return 2;
    }
    return 0;
}

} // namespace bm::app

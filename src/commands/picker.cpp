/*
 * Runs the shell's folder picker as a job and folds the job's failure and the picker's own failure
 * into one text.
 */
#include "commands/picker.hpp"

#include "commands/runtime.hpp"

namespace bm::commands {

std::expected<std::optional<std::filesystem::path>, std::string> pick_folder_job(const Call& call, const char* title) {
    auto picked = run_job([app = call.app, title] { return app.pick_folder(title); });
    if (!picked) return std::unexpected(picked.error());
    if (!*picked) return std::unexpected(picked->error().display());
    return **picked;
}

} // namespace bm::commands

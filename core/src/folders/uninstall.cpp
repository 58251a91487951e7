/*
 * Measures and deletes a game folder the launcher manages. uninstall_size walks the tree with an
 * explicit stack of folders rather than recursion and adds the sizes of regular files only.
 * uninstall_game_dir deletes only after check_uninstall has returned nothing, and wraps a refusal
 * in a CoreError.
 */
#include "folders/uninstall.hpp"

#include "folders/targets.hpp"
#include "platform/tree.hpp"

namespace bm {

namespace fs = std::filesystem;

std::uint64_t uninstall_size(const GameFolder& folder) {
    std::uint64_t total = 0;
    std::vector<fs::path> stack{folder.path()};
    while (!stack.empty()) {
        const fs::path dir = std::move(stack.back());
        stack.pop_back();
        auto entries = platform::list_dir(dir);
        // A folder that cannot be listed adds nothing, and the walk goes on.
        if (!entries) continue;
        for (const auto& e : *entries) {
            if (e.stat_errno != 0) continue;
            if (e.info.kind == platform::EntryKind::Dir)
                stack.push_back(dir / e.name);
            else if (e.info.kind == platform::EntryKind::File)
                total += e.info.size;
        }
    }
    return total;
}

Status uninstall_game_dir(const GameFolder& folder, bool skip_running_check, std::string_view game_exe) {
    if (auto e = check_uninstall(folder, skip_running_check, game_exe))
        return fail(CoreError::from_clone(std::move(*e)));
    return delete_folder_crash_safe(folder.path());
}

} // namespace bm

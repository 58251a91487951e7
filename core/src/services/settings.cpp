#include "services/settings.hpp"

#include <mutex>

#include "base/text.hpp"
#include "platform/file.hpp"
#include "platform/fs.hpp"

namespace bm {

namespace {
// Writers of one process never interleave their temp file, nor one's save
// with another's read and save.
std::mutex g_save_mutex;

Status write_settings(const Settings& settings, const std::filesystem::path& path) {
    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return fail(CoreError::io(ec));
    }
    auto text = json::dump_checked(json::to_value(settings), 2);
    if (!text) return fail(std::move(text.error()));
    auto written = platform::write_file_atomic(path, platform::tmp_sibling(path), *text);
    if (!written) return written;
    // The new name on disk too: a move relies on the game folder being
    // remembered at its new place once this returns. The file is replaced
    // either way, so a failed flush is no failed save.
    (void)platform::sync_folder(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path());
    return {};
}
} // namespace

Result<Settings> read_settings(const std::filesystem::path& path) {
    auto text = platform::read_file(path);
    if (!text) {
        // Only what the system says is not there (a link to nothing too) is
        // a first start; a file it could not read is not.
        if (text.error().no_entry) return Settings{};
        return fail(std::move(text.error()));
    }
    if (!is_valid_utf8(*text)) return Settings{};
    auto settings = json::from_text<Settings>(*text);
    return settings ? *settings : Settings{};
}

Settings load_settings(const std::filesystem::path& path) { return read_settings(path).value_or(Settings{}); }

Status save_settings(const Settings& settings, const std::filesystem::path& path) {
    std::lock_guard lock(g_save_mutex);
    return write_settings(settings, path);
}

Status update_settings(const std::filesystem::path& path, const std::function<void(Settings&)>& change) {
    std::lock_guard lock(g_save_mutex);
    auto settings = read_settings(path);
    if (!settings) return fail(std::move(settings.error()));
    change(*settings);
    return write_settings(*settings, path);
}

} // namespace bm

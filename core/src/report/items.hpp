#pragma once
// The game's files a problem report carries: the newest game logs of four
// kinds, the settings files, the network component's log and, on request,
// the newest crash folder's files; each with its archive entry name, the
// purpose the preview shows and the bytes announced for it.
//
// The privacy notice promises files of those folders only, so no symbolic
// link is followed anywhere: not a linked log or crash folder, not a linked
// entry, not a link on the way to a settings file or the network log.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "launch/gamelogs.hpp"

namespace bm {

inline constexpr std::uint64_t kGameLogCap = 8'388'608;
inline constexpr std::uint64_t kSettingsFileCap = 1'048'576;
inline constexpr std::uint64_t kNetLogCap = 2'097'152;
inline constexpr std::uint64_t kCrashFileLimit = 5'242'880;
inline constexpr std::size_t kEntryNameMaxBytes = 120;
inline constexpr std::string_view kCrashFileTooLarge = "超过 5 MB，跳过";

struct ReportItem {
    std::string name;          // "logs/…" or "crash/…", unique in one collection
    std::string original_name; // the file's own name (settings: without its platform folder)
    std::string purpose;
    std::filesystem::path path;
    std::uint64_t size = 0;
    std::uint64_t included = 0; // announced bytes: size capped by the kind's cap
    std::chrono::system_clock::time_point modified;
    bool truncated = false;
    bool is_backup = false;
    bool whole = false; // a crash file, read whole
};

struct SkippedFile {
    std::string name;
    std::string reason;
    std::uint64_t size = 0;
};

struct GameFiles {
    std::vector<ReportItem> items;
    std::vector<SkippedFile> skipped;
    std::optional<std::string> crash_dir_name;
};

// One regular file of the game log folder as listed for matching.
struct LogFile {
    std::string name; // invalid UTF-8 replaced by U+FFFD
    std::filesystem::path path;
    std::uint64_t size = 0;
    std::chrono::system_clock::time_point modified;
};

// Never fails: whatever can't be listed or examined is left out. An empty
// log folder path stands for none: nothing is collected.
GameFiles collect_game_files(const std::filesystem::path& log_dir, const std::filesystem::path& crash_dir,
                             bool include_crash);
// Appends MarrowgateGame/Binaries/Win64/quillane_net.log of the game folder
// as the last item when it is a regular file.
void add_net_component_log(std::vector<ReportItem>& items, const std::optional<std::filesystem::path>& game_dir);

// A file name as an entry base name: only A-Z a-z 0-9 . _ -, at most 120
// bytes, never empty, never holding "..".
std::string sanitize_entry_name(std::string_view file_name);
// The entry base names given out in one collection. A crash folder may hold
// many thousands of files whose names sanitize alike, so looking a name up
// and finding its next free number take constant time.
class UsedNames {
  public:
    bool contains(const std::string& name) const { return names_.contains(name); }
    void add(std::string name) { names_.insert(std::move(name)); }
    // Where the search for a free number for `name` may start: numbers
    // below it were all taken (names are never given back).
    unsigned& next_number(const std::string& name) { return next_.try_emplace(name, 2u).first->second; }

  private:
    std::unordered_set<std::string> names_;
    std::unordered_map<std::string, unsigned> next_;
};

// `name`, or name_2, name_3 … before its extension, whichever is not in
// `used` yet; the result is added to `used`.
std::string unique_entry_name(UsedNames& used, const std::string& name);
// The file (any letter case) is <prefix>.log or <prefix>-backup-….log.
bool is_report_log_name(std::string_view prefix_lower, std::string_view file_name);

} // namespace bm

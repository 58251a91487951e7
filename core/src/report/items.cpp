/*
 * Gathers the game files a problem report carries. It lists the log folder once, keeps the newest
 * matching files of each log kind up to that kind's count, adds the settings files found under the
 * log folder's parent and, when asked, adds the files of the newest crash folder. Every entry base
 * name is sanitized and then made unique against one UsedNames shared by all three stages, so
 * their order (logs, settings, crash) decides which duplicate gets a numbered name. Kinds are
 * checked without following links, so linked folders and entries drop out instead of being
 * followed. add_net_component_log stands apart: it uses a fixed entry name that is never
 * registered in UsedNames.
 */
#include "report/items.hpp"

#include <algorithm>
#include <array>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "platform/file.hpp"
#include "platform/tree.hpp"

namespace bm {

namespace {

namespace fs = std::filesystem;
using platform::EntryKind;

// One kind of game log. The prefix is lower-cased at use before is_report_log_name matches it,
// purpose is shown in the preview, and kept caps how many of the newest matches are reported.
struct LogKind {
    std::string_view prefix;
    std::string_view purpose;
    std::size_t kept;
};

// The order here is the order in which the kinds' items appear, and the order in which their names
// claim base names in UsedNames.
constexpr std::array<LogKind, 4> kLogKinds = {{
    {"QuillaneClient", "游戏本体日志 + 大厅页报错 + 补丁 DLL 日志（排障主力）", 3},
    {"cl_client", "游戏补丁的日志（版本、系统、启动开关）", 10},
    {"CLShield", "护盾键位日志", 3},
    {"MarrowgateGame", "游戏原生日志（可能不存在或较旧）", 3},
}};

// Both platform folders are tried for both files, so there can be up to four settings items.
constexpr std::array<std::string_view, 2> kPlatformFolders = {"WindowsClient", "WindowsNoEditor"};
constexpr std::array<std::string_view, 2> kSettingsFiles = {"GameUserSettings.ini", "Input.ini"};
constexpr std::string_view kSettingsPurpose =
    "当前的游戏设置（画质、分辨率、按键）：排查「每次都弹更改图形设置」这类问题";
constexpr std::string_view kNetLogPurpose =
    "Brightmere网络组件的日志（域名重定向、补丁钩子加载顺序）：排查「游戏补丁没能加载」";
constexpr std::string_view kCrashPurpose = "最近一次崩溃现场（崩溃上下文 / 小转储）";

// duration_cast truncates toward zero when the clock's tick is coarser than a nanosecond.
std::chrono::system_clock::time_point time_of(std::int64_t mtime_ns) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(mtime_ns)));
}

// The stat does not follow links, so a link to a folder gives false; a failed stat also gives
// false.
bool is_real_dir(const fs::path& p) {
    auto info = platform::stat_nofollow(p);
    return info && info->kind == EntryKind::Dir;
}

// Each folder of `rel` below `base` is a real folder (no link on the way)
// and the last part a regular file; its facts then.
std::optional<platform::EntryInfo> regular_file_beneath(const fs::path& base, const fs::path& rel) {
    // Each prefix of the path is checked in turn, so a link in the middle cannot redirect it. For
    // example, Config/WindowsClient/Input.ini checks base/Config, then base/Config/WindowsClient,
    // then stats the file.
    fs::path at = base;
    for (auto it = rel.begin(); it != rel.end(); ++it) {
        at /= *it;
        if (std::next(it) != rel.end() && !is_real_dir(at)) return std::nullopt;
    }
    // The last part is also stat'ed without following, so a link that carries the file's name is
    // refused.
    auto info = platform::stat_nofollow(at);
    if (!info || info->kind != EntryKind::File) return std::nullopt;
    return *info;
}

// The readable regular files of a real (unlinked) folder.
std::vector<LogFile> list_log_files(const fs::path& dir) {
    std::vector<LogFile> out;
    // A linked log folder yields no files at all.
    if (!is_real_dir(dir)) return out;
    auto entries = platform::list_dir(dir);
    if (!entries) return out;
    for (auto& e : *entries) {
        // Entries whose stat failed, and anything that is not a regular file (links included), are
        // skipped.
        if (e.stat_errno != 0 || e.info.kind != EntryKind::File) continue;
        // The shown name has invalid UTF-8 replaced, but the path keeps the raw name, so the file
        // can still be opened.
        out.push_back({replace_invalid_utf8(e.name), dir / e.name, e.info.size, time_of(e.info.mtime_ns)});
    }
    return out;
}

// Sanitizing comes before deduplication, so names that differ only in replaced characters still
// get distinct entries. For example, a:b.log and a?b.log become a_b.log and a_b_2.log.
std::string entry_base(UsedNames& used, std::string_view file_name) {
    return unique_entry_name(used, sanitize_entry_name(file_name));
}

void add_crash_files(const fs::path& crash_dir, UsedNames& used, GameFiles& out) {
    if (!is_real_dir(crash_dir)) return;
    auto entries = platform::list_dir(crash_dir);
    if (!entries) return;
    // Points into entries, which outlives every use of it below.
    const platform::DirEntry* chosen = nullptr;
    for (const auto& e : *entries) {
        // Only a real folder: a link could lead anywhere on the disk.
        if (e.stat_errno != 0 || e.info.kind != EntryKind::Dir || !e.name.starts_with("UE4CC-")) continue;
        // Because of >=, a later listed folder with the same mtime wins.
        if (chosen == nullptr || e.info.mtime_ns >= chosen->info.mtime_ns) chosen = &e; // ties: the last listed
    }
    if (chosen == nullptr) return;
    // This is set before the folder is listed, so a folder that cannot be listed still names
    // itself but adds no items.
    out.crash_dir_name = replace_invalid_utf8(chosen->name);
    const fs::path folder = crash_dir / chosen->name;
    auto files = platform::list_dir(folder);
    if (!files) return;
    // Sorting by raw name makes the numbered duplicates independent of the system's listing order.
    std::sort(files->begin(), files->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    for (const auto& f : *files) {
        if (f.stat_errno != 0 || f.info.kind != EntryKind::File) continue;
        const std::string name = replace_invalid_utf8(f.name);
        // A file over kCrashFileLimit is recorded as skipped with its size; a file exactly at the
        // limit is kept.
        if (f.info.size > kCrashFileLimit) {
            out.skipped.push_back({name, std::string(kCrashFileTooLarge), f.info.size});
            continue;
        }
        ReportItem item;
        item.name = "crash/" + entry_base(used, name);
        item.original_name = name;
        item.purpose = kCrashPurpose;
        item.path = folder / f.name;
        item.size = f.info.size;
        item.included = f.info.size;
        item.modified = time_of(f.info.mtime_ns);
        item.whole = true;
        out.items.push_back(std::move(item));
    }
}

} // namespace

// For example, with prefix cl_client, CL_Client.log and cl_client-backup-2.log match, but
// cl_client2.log and cl_client-backup-1.txt do not.
bool is_report_log_name(std::string_view prefix_lower, std::string_view file_name) {
    if (file_name.empty()) return false;
    const auto name = to_lower_ascii(file_name);
    if (!name.ends_with(".log")) return false;
    const std::string exact = std::string(prefix_lower) + ".log";
    const std::string backup = std::string(prefix_lower) + "-backup-";
    return name == exact || name.starts_with(backup);
}

std::string sanitize_entry_name(std::string_view file_name) {
    std::string name;
    name.reserve(file_name.size());
    for (std::size_t i = 0; i < file_name.size();) {
        const unsigned char c = static_cast<unsigned char>(file_name[i]);
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '_' || c == '-';
        name += keep ? static_cast<char>(c) : '_';
        // One '_' per character, whatever its encoded length.
        std::size_t next = i;
        // When decode_utf8 accepts a sequence at i, i jumps to where it set next; otherwise a
        // single byte is consumed, so each undecodable byte gets its own '_'.
        if (c >= 0x80 && decode_utf8(file_name, next))
            i = next;
        else
            ++i;
    }
    // Each ".." pair becomes '_'. For example, "..." becomes "_.", and a name of only dots cannot
    // escape the entry folder.
    const auto drop_double_dots = [](std::string& s) {
        while (s.find("..") != std::string::npos) {
            std::string out;
            out.reserve(s.size());
            for (std::size_t i = 0; i < s.size();) {
                if (s.compare(i, 2, "..") == 0) {
                    out += '_';
                    i += 2;
                } else {
                    out += s[i++];
                }
            }
            s = std::move(out);
        }
    };
    drop_double_dots(name);
    // Over 120 bytes, the extension (up to 20 bytes after the last '.') is kept. For example, a
    // 130-byte name ending in .log keeps its first 116 bytes plus ".log", giving 120. With no dot,
    // or a dot at the end, the name is cut plainly.
    if (name.size() > kEntryNameMaxBytes) {
        const auto dot = name.rfind('.');
        const std::size_t k = dot == std::string::npos ? 0 : std::min<std::size_t>(name.size() - dot - 1, 20);
        if (k > 0)
            name = name.substr(0, kEntryNameMaxBytes - 1 - k) + name.substr(name.size() - k - 1);
        else
            name.resize(kEntryNameMaxBytes);
        // The cut can join a '.' to the extension's '.': mend it the same way.
        drop_double_dots(name);
    }
    // Empty input still gives a usable base name.
    if (name.empty()) name = "_";
    return name;
}

// A number goes before the last '.', so a.log becomes a_2.log, then a_3.log; a name with no dot
// becomes a_2. A leading-dot name such as .log becomes _2.log.
std::string unique_entry_name(UsedNames& used, const std::string& name) {
    std::string candidate = name;
    if (used.contains(candidate)) {
        const auto dot = name.rfind('.');
        // The counter is stored per base name, so the next duplicate resumes where this search
        // stops instead of rescanning from 2.
        unsigned& n = used.next_number(name);
        do {
            candidate = dot == std::string::npos
                            ? name + "_" + std::to_string(n)
                            : name.substr(0, dot) + "_" + std::to_string(n) + "." + name.substr(dot + 1);
            ++n;
        } while (used.contains(candidate));
    }
    used.add(candidate);
    return candidate;
}

GameFiles collect_game_files(const fs::path& log_dir, const fs::path& crash_dir, bool include_crash) {
    GameFiles out;
    if (log_dir.empty()) return out; // no log folder: no logs, settings or crashes
    UsedNames used;

    // Listed once and shared by all kinds; matched holds pointers into it.
    const auto logs = list_log_files(log_dir);
    for (const auto& kind : kLogKinds) {
        const auto prefix = to_lower_ascii(kind.prefix);
        std::vector<const LogFile*> matched;
        for (const auto& f : logs)
            if (is_report_log_name(prefix, f.name)) matched.push_back(&f);
        // Newest first; equal times fall back to the name in descending order, so the choice is
        // deterministic.
        std::sort(matched.begin(), matched.end(), [](const LogFile* a, const LogFile* b) {
            if (a->modified != b->modified) return a->modified > b->modified;
            return a->name > b->name;
        });
        if (matched.size() > kind.kept) matched.resize(kind.kept);
        for (const auto* f : matched) {
            ReportItem item;
            item.name = "logs/" + entry_base(used, f->name);
            item.original_name = f->name;
            item.purpose = kind.purpose;
            item.path = f->path;
            item.size = f->size;
            // At most kGameLogCap bytes are announced, and truncated marks any file larger than
            // that.
            item.included = std::min(f->size, kGameLogCap);
            item.modified = f->modified;
            item.truncated = f->size > kGameLogCap;
            item.is_backup = to_lower_ascii(f->name).find("-backup-") != std::string::npos;
            out.items.push_back(std::move(item));
        }
    }

    // A log folder that is only a root has no parent to hold Config, so settings are skipped.
    if (log_dir.has_relative_path()) {
        const fs::path saved = log_dir.parent_path();
        for (const auto platform_folder : kPlatformFolders) {
            for (const auto file : kSettingsFiles) {
                const fs::path rel = fs::path("Config") / platform_folder / file;
                const auto info = regular_file_beneath(saved, rel);
                if (!info) continue;
                ReportItem item;
                // Joining the platform folder into the base name keeps the two Input.ini files
                // apart, for example WindowsClient-Input.ini.
                item.name = "logs/" + entry_base(used, std::string(platform_folder) + "-" + std::string(file));
                item.original_name = file;
                item.purpose = kSettingsPurpose;
                item.path = saved / rel;
                item.size = info->size;
                item.included = std::min(info->size, kSettingsFileCap);
                item.modified = time_of(info->mtime_ns);
                item.truncated = info->size > kSettingsFileCap;
                out.items.push_back(std::move(item));
            }
        }
    }

    // Crash files come last. They share the same UsedNames although their prefix is crash/, so a
    // crash file named like a log still gets a number.
    if (include_crash) add_crash_files(crash_dir, used, out);
    return out;
}

void add_net_component_log(std::vector<ReportItem>& items, const std::optional<fs::path>& game_dir) {
    if (!game_dir) return;
    const fs::path rel = fs::path("MarrowgateGame") / "Binaries" / "Win64" / "quillane_net.log";
    const auto info = regular_file_beneath(*game_dir, rel);
    if (!info) return;
    ReportItem item;
    // A fixed name that bypasses UsedNames; the item is appended after whatever the vector already
    // holds.
    item.name = "logs/quillane_net.log";
    item.original_name = "quillane_net.log";
    item.purpose = kNetLogPurpose;
    item.path = *game_dir / rel;
    item.size = info->size;
    // Capped at kNetLogCap, with truncated set when the file is larger.
    item.included = std::min(info->size, kNetLogCap);
    item.modified = time_of(info->mtime_ns);
    item.truncated = info->size > kNetLogCap;
    items.push_back(std::move(item));
}

} // namespace bm

/*
 * Builds the upload preview: the list of entries shown before sending, and the text of one chosen
 * entry. Both re-collect the items through collect_items on every call, so each reflects the disk
 * at that moment, and a name from an older list can be missing. The list opens with the
 * report-info entry, then the collected items, then the Windows events entry when PowerShell is
 * found. Previewing an item reads only its last kPreviewWindowBytes, then decodes, redacts and
 * keeps at most max_lines lines.
 */
#include "report/preview.hpp"

#include <fmt/format.h>

#include <array>

#include "base/text.hpp"
#include "platform/file.hpp"
#include "platform/process.hpp"
#include "report/archive.hpp"
#include "report/redact.hpp"

namespace bm {

namespace {

constexpr std::string_view kReportInfoPurpose =
    "系统信息（版本、系统、硬件）、补丁文件清单、网络探测、启动器最近日志、你的说明";
// Returned verbatim when the report-info entry is previewed, without touching the disk.
constexpr std::string_view kReportInfoContent =
    "（上传时才生成）包含：启动器版本、游戏版本、Windows 版本、CPU "
    "型号、内存、显卡、屏幕分辨率、系统盘剩余空间、时区；\n"
    "游戏目录里补丁 pak 与 DLL 的文件名/大小/修改时间、游戏主程序的校验值；quillane_paks.txt 内容；启动器最近 1500 "
    "行日志（已脱敏）；\n"
    "启动器最近一次检查 / 下载用的游戏版本和下载参数；\n"
    "hosts 文件里和游戏域名相关的行；到服务器/中转的延迟；反馈类型、你写的说明、是否已登录、机器码前 8 位。";
constexpr std::string_view kBinaryNotice = "（二进制文件，不展示内容）";
constexpr std::string_view kShortenedPrefix = "…（只显示末尾部分）\n";

// The last `window` bytes of a text item as the archive holds them: decoded
// by the file's head (a tail has no mark of its own; UTF-16 is cut at a code
// unit counted from the mark) and redacted.
Result<std::string> read_text_tail(const std::filesystem::path& path, std::uint64_t window,
                                   const RedactionRules& rules) {
    // The system's message alone: paths name the player's account.
    const auto system_message = [](const CoreError& e) { return CoreError::io(e.system_message()); };
    // ReadNoFollow refuses a link in place of the file.
    auto file = platform::File::open(path, platform::File::Mode::ReadNoFollow);
    if (!file) return fail(system_message(file.error()));
    const auto length = file->size();
    if (!length) return fail(system_message(length.error()));
    std::array<char, kTextMarkBytes> head{};
    auto got = file->read_at(head.data(), head.size(), 0);
    if (!got) return fail(system_message(got.error()));
    // The head at offset 0 decides the encoding, because the tail read later carries no mark of
    // its own.
    const TextMark mark = text_mark(std::string_view(head.data(), *got));
    // For example, length 10000, window 4096 and a 2-byte mark give at = max(2, 5904) = 5904. A
    // file shorter than the window starts right after the mark, so the mark is never decoded as
    // text.
    std::uint64_t at = std::max<std::uint64_t>(mark.length, *length - std::min(*length, window));
    // For UTF-16LE the offset must be an even distance from the mark. With no mark, at 5905
    // becomes 5906.
    if (mark.encoding == TextEncoding::Utf16le && (at - mark.length) % 2 != 0) ++at;
    // After the ++ above, at can exceed length by one; the guard then yields an empty buffer
    // instead of wrapping around.
    std::string bytes(static_cast<std::size_t>(*length > at ? *length - at : 0), '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        auto n = file->read_at(bytes.data() + filled, bytes.size() - filled, at + filled);
        if (!n) return fail(system_message(n.error()));
        if (*n == 0) break; // the file shrank meanwhile
        filled += *n;
    }
    bytes.resize(filled);
    // Decoding comes before redacting, so the redaction rules see text rather than raw UTF-16
    // bytes.
    return redact_text(decode_text(bytes, mark.encoding), rules);
}

// The same items the report would carry, with the network log appended last.
std::vector<ReportItem> collect_items(const std::filesystem::path& log_dir, const std::filesystem::path& crash_dir,
                                      bool include_crash, const std::optional<std::filesystem::path>& game_dir) {
    auto files = collect_game_files(log_dir, crash_dir, include_crash);
    add_net_component_log(files.items, game_dir);
    return std::move(files.items);
}

} // namespace

json::OValue preview_entry_json(const PreviewEntry& e) {
    json::OValue o = json::OValue::object();
    o["name"] = e.name;
    o["size"] = e.size ? json::OValue(*e.size) : json::OValue(nullptr);
    o["included"] = e.included ? json::OValue(*e.included) : json::OValue(nullptr);
    o["truncated"] = e.truncated;
    o["purpose"] = e.purpose;
    return o;
}

json::OValue preview_entries_json(const std::vector<PreviewEntry>& entries) {
    json::OValue out = json::OValue::array();
    for (const auto& e : entries)
        out.push_back(preview_entry_json(e));
    return out;
}

std::vector<PreviewEntry> preview_entries_from_items(const std::vector<ReportItem>& items) {
    std::vector<PreviewEntry> out;
    out.reserve(items.size());
    for (const auto& i : items)
        out.push_back({i.name, i.size, i.included, i.truncated, i.purpose});
    return out;
}

std::vector<PreviewEntry> report_preview_items(const std::filesystem::path& log_dir,
                                               const std::filesystem::path& crash_dir, bool include_crash,
                                               const std::optional<std::filesystem::path>& game_dir) {
    const auto items = collect_items(log_dir, crash_dir, include_crash, game_dir);
    std::vector<PreviewEntry> out;
    out.reserve(items.size() + 2);
    // Size and included stay null because this entry's content exists only at upload.
    out.push_back({std::string(kReportInfoName), std::nullopt, std::nullopt, false, std::string(kReportInfoPurpose)});
    for (auto& e : preview_entries_from_items(items))
        out.push_back(std::move(e));
    // Listed wherever the diagnostics can run; a machine without PowerShell
    // (Linux, mostly) never gives the entry.
    if (platform::find_powershell())
        out.push_back(
            {std::string(kWindowsEventsName), std::nullopt, std::nullopt, false, std::string(kWindowsEventsPurpose)});
    return out;
}

Result<std::string> preview_report_item(const std::filesystem::path& log_dir, const std::filesystem::path& crash_dir,
                                        bool include_crash, const std::optional<std::filesystem::path>& game_dir,
                                        std::string_view name, std::size_t max_lines, const RedactionRules& rules) {
    // Checked before collecting, so this entry costs no disk work.
    if (name == kReportInfoName) return std::string(kReportInfoContent);
    const auto items = collect_items(log_dir, crash_dir, include_crash, game_dir);
    const auto it = std::find_if(items.begin(), items.end(), [&](const ReportItem& i) { return i.name == name; });
    // Also the result when an entry listed earlier has since disappeared from disk.
    if (it == items.end()) return fail(CoreError::config(fmt::format("no such item: {}", name)));
    // Chosen by the file's own name, not the entry name, so sanitizing cannot hide an extension.
    if (!is_text_file_name(it->original_name)) return std::string(kBinaryNotice);

    auto text = read_text_tail(it->path, kPreviewWindowBytes, rules);
    if (!text) return fail(std::move(text.error()));

    const auto lines = split_lines(*text);
    // For example, a 20 MB log whose window holds 300 lines with max_lines 500 is still marked
    // shortened, because only its tail was read.
    const bool shortened = lines.size() > max_lines || it->size > kPreviewWindowBytes;
    // Keeps the last max_lines lines, the ones nearest the file's end.
    const std::size_t first = lines.size() > max_lines ? lines.size() - max_lines : 0;
    std::string out = shortened ? std::string(kShortenedPrefix) : std::string();
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (i > first) out += '\n';
        out.append(lines[i]);
    }
    return out;
}

} // namespace bm

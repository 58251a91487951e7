#pragma once
// The report archive on disk: the information document first, then the
// staged files, each entry written the same way (Deflate level 6, the time
// 1980-01-01 00:00:00, a plain file's permissions, no Zip64, unencrypted),
// so that the same inputs give the same archive.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace bm {

inline constexpr std::string_view kReportInfoName = "report-info.json";
// The Windows event entry, listed in the preview and packed by the build.
inline constexpr std::string_view kWindowsEventsName = "logs/windows-events.txt";
inline constexpr std::string_view kWindowsEventsPurpose =
    "最近 24 小时和游戏有关的 Windows 事件（程序崩溃、「找不到 DLL」弹框、代码完整性拦截），排查「游戏一启动就退出」";

// One entry packed on its own, ahead of the archive: a one-entry archive
// whose compressed data the report archive then copies as it is, so that
// the entries can be packed side by side and a pass after a drop packs
// nothing again.
Status pack_entry(const std::filesystem::path& packed, std::string_view bytes);
// The same with the content of the file `plain`, streamed from disk.
Status pack_file_entry(const std::filesystem::path& packed, const std::filesystem::path& plain);

struct ArchiveFile {
    std::string name;             // entry name
    std::filesystem::path packed; // written by pack_entry
};

// Writes `zip_path` anew (any earlier content is replaced) and answers its
// size on disk. The file system's failures are CoreError::Io; the archive
// library's refusals CoreError::Config "zip: {}".
Result<std::uint64_t> write_report_archive(const std::filesystem::path& zip_path, std::string_view document,
                                           const std::vector<ArchiveFile>& files);

} // namespace bm

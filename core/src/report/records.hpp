#pragma once
// What the report command hands to the report builder: the kind of problem
// and the request for one report.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bm {

// In the order the page offers them; "hang" is its default choice.
enum class Kind { Hang, Crash, Login, Other };

// Exactly "hang", "crash", "login" or "other": no other case, nothing around.
std::optional<Kind> kind_from_text(std::string_view text);
// The form sent in the upload description and written into report-info.json.
std::string_view kind_text(Kind kind);

struct ReportRequest {
    std::string note;                  // trimmed; the builder redacts it and cuts it to 500 characters
    std::string launcher_version;      // "26.1115.1"
    std::filesystem::path logs_dir;    // the game's log folder; empty: none
    std::filesystem::path crashes_dir; // its crash folder
    std::filesystem::path hosts_file;
    std::string server; // base URL without a trailing '/'
    std::vector<std::string> launcher_log_tail;
    std::filesystem::path work_dir; // report-tmp; the builder stages in a folder of its own inside
    std::optional<std::filesystem::path> game_dir;
    std::optional<std::string> relay_ip; // absent and empty both mean no relay probe
    bool include_crash = false;
    bool logged_in = false;
    bool with_diagnostics = true;
    Kind kind = Kind::Hang;
    // What the launcher itself holds (its session token, the login codes it
    // sent): removed wherever it stands, with or without a key word.
    std::vector<std::string> known_secrets;
};

} // namespace bm

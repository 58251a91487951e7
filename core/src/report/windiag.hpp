#pragma once
// What Windows itself recorded about the game in the last day (program
// crashes and hangs, missing-DLL message boxes, code-integrity blocks) and
// the registered antivirus products, gathered by one PowerShell run of at
// most 15 seconds, plus the Smart App Control state.
//
// PowerShell is only ever run from an absolute path (on Linux one of the
// places it installs to); without one the result is the start failure
// "spawn: program not found".

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"
#include "platform/process.hpp"

namespace bm {

inline constexpr std::chrono::seconds kWindiagDeadline{15};
// The most of the script's output kept (the queries print at most 200
// events each); more is read and dropped so the child never stalls.
inline constexpr std::size_t kWindiagOutputCap = 16u << 20;

// The script given after -Command: six lines, no double quote, no final
// line feed.
std::string_view windiag_script();

// (object with "antivirus" and "events", events text before redaction).
std::pair<json::Value, std::string> parse_windiag_output(std::string_view text);

// Everything read from the pipe until its end or a read error, keeping at
// most `cap` bytes; closes the pipe.
std::string windiag_stdout_reader(platform::OutputPipe pipe, std::size_t cap = kWindiagOutputCap);

struct WindiagRun {
    std::optional<std::filesystem::path> program; // none: not found
    std::chrono::milliseconds deadline = kWindiagDeadline;
    std::chrono::milliseconds poll = std::chrono::milliseconds(100);
    std::size_t output_cap = kWindiagOutputCap;
};

// (redacted events text, the value stored under "windows"). Never fails.
std::pair<std::string, json::Value> collect_windows_diagnostics();
// The same with the program, deadline and cap given (tests).
std::pair<std::string, json::Value> collect_windows_diagnostics(const WindiagRun& run);

} // namespace bm

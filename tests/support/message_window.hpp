#pragma once
// The built launcher started as a player's desktop starts it, with what its
// message windows say read back: a GTK module loaded into it
// (tests/gtk_modules) writes each window's headline and text to a file and
// closes the window as a player would, so the launcher goes on to its end.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace bm::test {

struct MessageWindowRun {
    std::optional<int> exit_code; // none: ended by a signal, or still running at the deadline (then killed)
    std::string shown;            // each message window's headline and text, a line each
    std::string stderr_text;
};

// Runs `exe` (a copy in a test's own folder, which also receives the files
// read back) as the shell command `<before> exec env <env> exe` until it ends
// or `deadline` passes. `env` holds env's own words (NAME='value', -u NAME);
// `before`, when given, is shell commands ending in "&&" or ";".
MessageWindowRun run_reading_message_windows(const std::filesystem::path& exe, const std::string& env,
                                             std::chrono::milliseconds deadline, const std::string& before = {});

} // namespace bm::test

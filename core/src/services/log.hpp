#pragma once
// The launcher's one diagnostic log: an in-memory ring of recent lines and,
// once opened, launcher.log in the logs folder with one older generation.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace bm {

inline constexpr std::size_t kLogRingLines = 3000;
inline constexpr std::size_t kLogLineChars = 400;
inline constexpr std::uint64_t kLogRotateBytes = 2'097'153;

// Records a message; never fails, callable from any thread at any time.
void log_line(std::string_view message);
// The application layer's logging: standard error first, then log_line.
void app_log(std::string_view message);
// Opens launcher.log in `logs_dir` and restores the launcher context from it.
void init_logging(const std::filesystem::path& logs_dir);
// The last n lines, oldest first: from the files when any, else the ring.
std::vector<std::string> log_tail(std::size_t n);
// The logs folder once logging is open, else empty.
std::filesystem::path log_dir();
// Tests only: forgets the ring and closes the file, as at process start, so
// every case of a test binary starts from the same log.
void reset_log_for_tests();

} // namespace bm

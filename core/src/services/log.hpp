#pragma once
// The launcher's one diagnostic log: an in-memory ring of recent lines and,
// once opened, launcher.log in the logs folder with one older generation.
// The log belongs to the process context (services/process.hpp); the free
// functions below reach the installed one, so any module logs without being
// handed anything.

#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.hpp"

namespace bm {

inline constexpr std::size_t kLogRingLines = 3000;
inline constexpr std::size_t kLogLineChars = 400;
inline constexpr std::uint64_t kLogRotateBytes = 2'097'153;

class Log {
  public:
    Log() = default;
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    // Records a message; never fails, callable from any thread at any time.
    // Takes the ring lock and then, after releasing it, the file lock.
    void line(std::string_view message);
    // Opens launcher.log in `logs_dir` (made when missing); a log that
    // cannot be opened keeps to the ring.
    void open(const std::filesystem::path& logs_dir);
    // The last n lines, oldest first: from the files when any, else the ring.
    std::vector<std::string> tail(std::size_t n) const;
    // The logs folder once the file is open, else empty.
    std::filesystem::path dir() const;

  private:
    struct OpenFile {
        std::filesystem::path dir;
        platform::File file;
        std::uint64_t written = 0;
    };
    static void rotate(OpenFile& f);

    mutable std::mutex ring_mutex_;
    std::deque<std::string> ring_;
    mutable std::mutex file_mutex_;
    std::optional<OpenFile> file_;
};

// Records a message in the installed process context's log.
void log_line(std::string_view message);
// The application layer's logging: standard error first, then log_line.
void app_log(std::string_view message);
// Opens launcher.log in `logs_dir` and restores the launcher context from it.
void init_logging(const std::filesystem::path& logs_dir);
std::vector<std::string> log_tail(std::size_t n);
std::filesystem::path log_dir();

} // namespace bm

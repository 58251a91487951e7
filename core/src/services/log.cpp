#include "services/log.hpp"

#include <deque>
#include <iostream>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/clock.hpp"
#include "platform/file.hpp"
#include "platform/fs.hpp"
#include "services/context.hpp"

namespace bm {

namespace {

struct OpenLog {
    std::filesystem::path dir;
    platform::File file;
    std::uint64_t written = 0;
};

struct LogState {
    std::mutex ring_mutex;
    std::deque<std::string> ring;
    std::mutex file_mutex;
    std::optional<OpenLog> file;
};

LogState& log_state() {
    static auto* s = new LogState(); // never destroyed: logging may run during exit
    return *s;
}

// Like every state file, never written through a link or a second name
// that something else put at its place; only the player may read it.
Result<platform::File> open_log(const std::filesystem::path& p) {
    auto file = platform::File::open(p, platform::File::Mode::ReadWriteCreate);
    if (file) (void)file->set_mode(0600);
    return file;
}

void rotate(OpenLog& f) {
    const auto current = f.dir / "launcher.log";
    const auto older = f.dir / "launcher.log.1";
    std::error_code ec;
    std::filesystem::remove(older, ec);
    if (platform::fs_fault(platform::FsOp::Rename, current) == 0) std::filesystem::rename(current, older, ec);
    auto file = open_log(current);
    if (!file) return; // keep the old handle; the next message tries again
    f.file = std::move(*file);
    f.written = 0;
}

// The log as it is on disk; nothing when the name holds a link or anything
// but a regular file.
std::string read_log_file(const std::filesystem::path& p) {
    std::string text;
    auto file = platform::File::open(p, platform::File::Mode::ReadNoFollow);
    if (!file) return text;
    char buf[1 << 16];
    for (;;) {
        auto n = file->read(buf, sizeof buf);
        if (!n || *n == 0) break;
        text.append(buf, *n);
    }
    return text;
}

// A stray invalid byte (another program's write, a torn line) costs only
// the character it spoils, never the whole file.
std::vector<std::string> file_lines(const std::filesystem::path& p) {
    std::vector<std::string> out;
    auto text = read_log_file(p);
    if (text.empty()) return out;
    for (auto line : split_lines(text))
        out.push_back(replace_invalid_utf8(line));
    return out;
}

} // namespace

void log_line(std::string_view message) {
    const auto lines = split_lines(message);
    if (lines.empty()) return;
    const auto secs = platform::unix_seconds();
    std::vector<std::string> formatted;
    formatted.reserve(lines.size());
    for (auto line : lines)
        formatted.push_back(fmt::format("[{}] {}", secs, utf8_prefix(replace_invalid_utf8(line), kLogLineChars)));

    auto& s = log_state();
    {
        std::lock_guard lock(s.ring_mutex);
        for (const auto& l : formatted) {
            if (s.ring.size() >= kLogRingLines) s.ring.pop_front();
            s.ring.push_back(l);
        }
    }
    std::lock_guard lock(s.file_mutex);
    if (!s.file) return;
    auto& f = *s.file;
    for (const auto& l : formatted) {
        std::string bytes = l;
        bytes += '\n';
        // The one writer of the file: it appends at the size it keeps.
        if (f.file.write_at(f.written, bytes)) f.written += bytes.size();
    }
    if (f.written >= kLogRotateBytes) rotate(f);
}

void app_log(std::string_view message) {
    std::cerr << message << '\n';
    std::cerr.flush();
    log_line(message);
}

void init_logging(const std::filesystem::path& logs_dir) {
    std::error_code ec;
    std::filesystem::create_directories(logs_dir, ec);
    if (auto file = open_log(logs_dir / "launcher.log")) {
        const std::uint64_t size = file->size().value_or(0);
        auto& s = log_state();
        std::lock_guard lock(s.file_mutex);
        s.file = OpenLog{logs_dir, std::move(*file), size};
    }
    restore_context(logs_dir);
}

std::filesystem::path log_dir() {
    auto& s = log_state();
    std::lock_guard lock(s.file_mutex);
    return s.file ? s.file->dir : std::filesystem::path{};
}

void reset_log_for_tests() {
    auto& s = log_state();
    {
        std::lock_guard lock(s.ring_mutex);
        s.ring.clear();
    }
    std::lock_guard lock(s.file_mutex);
    s.file.reset();
}

std::vector<std::string> log_tail(std::size_t n) {
    const auto dir = log_dir();
    std::vector<std::string> lines;
    if (!dir.empty()) {
        lines = file_lines(dir / "launcher.log.1");
        auto newer = file_lines(dir / "launcher.log");
        lines.insert(lines.end(), std::make_move_iterator(newer.begin()), std::make_move_iterator(newer.end()));
    }
    if (lines.empty()) {
        auto& s = log_state();
        std::lock_guard lock(s.ring_mutex);
        lines.assign(s.ring.begin(), s.ring.end());
    }
    if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
    return lines;
}

} // namespace bm

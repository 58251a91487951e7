#include "services/log.hpp"

#include <iostream>

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "services/process.hpp"

namespace bm {

namespace {

// Like every state file, never written through a link or a second name
// that something else put at its place; only the player may read it.
Result<platform::File> open_log(const std::filesystem::path& p) {
    auto file = platform::File::open(p, platform::File::Mode::ReadWriteCreate);
    if (file) (void)file->set_mode(0600);
    return file;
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

void Log::rotate(OpenFile& f) {
    const auto current = f.dir / "launcher.log";
    const auto older = f.dir / "launcher.log.1";
    (void)platform::remove_file(older);
    (void)platform::rename_over(current, older);
    auto file = open_log(current);
    if (!file) return; // keep the old handle; the next message tries again
    f.file = std::move(*file);
    f.written = 0;
}

void Log::line(std::string_view message) {
    const auto lines = split_lines(message);
    if (lines.empty()) return;
    const auto secs = platform::unix_seconds();
    std::vector<std::string> formatted;
    formatted.reserve(lines.size());
    for (auto line : lines)
        formatted.push_back(fmt::format("[{}] {}", secs, utf8_prefix(replace_invalid_utf8(line), kLogLineChars)));

    {
        std::lock_guard lock(ring_mutex_);
        for (const auto& l : formatted) {
            if (ring_.size() >= kLogRingLines) ring_.pop_front();
            ring_.push_back(l);
        }
    }
    std::lock_guard lock(file_mutex_);
    if (!file_) return;
    auto& f = *file_;
    for (const auto& l : formatted) {
        std::string bytes = l;
        bytes += '\n';
        // The one writer of the file: it appends at the size it keeps.
        if (f.file.write_at(f.written, bytes)) f.written += bytes.size();
    }
    if (f.written >= kLogRotateBytes) rotate(f);
}

void Log::open(const std::filesystem::path& logs_dir) {
    (void)platform::make_dirs(logs_dir);
    auto file = open_log(logs_dir / "launcher.log");
    if (!file) return;
    const std::uint64_t size = file->size().value_or(0);
    std::lock_guard lock(file_mutex_);
    file_ = OpenFile{logs_dir, std::move(*file), size};
}

std::filesystem::path Log::dir() const {
    std::lock_guard lock(file_mutex_);
    return file_ ? file_->dir : std::filesystem::path{};
}

std::vector<std::string> Log::tail(std::size_t n) const {
    const auto folder = dir();
    std::vector<std::string> lines;
    if (!folder.empty()) {
        lines = file_lines(folder / "launcher.log.1");
        auto newer = file_lines(folder / "launcher.log");
        lines.insert(lines.end(), std::make_move_iterator(newer.begin()), std::make_move_iterator(newer.end()));
    }
    if (lines.empty()) {
        std::lock_guard lock(ring_mutex_);
        lines.assign(ring_.begin(), ring_.end());
    }
    if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
    return lines;
}

void log_line(std::string_view message) { process_context()->log.line(message); }

void app_log(std::string_view message) {
    std::cerr << message << '\n';
    std::cerr.flush();
    log_line(message);
}

void init_logging(const std::filesystem::path& logs_dir) {
    const auto process = process_context();
    process->log.open(logs_dir);
    process->sections.restore(logs_dir);
}

std::filesystem::path log_dir() { return process_context()->log.dir(); }

std::vector<std::string> log_tail(std::size_t n) { return process_context()->log.tail(n); }

} // namespace bm

#pragma once
// A loopback download source, a downloader with small parts and short waits,
// and a thread-safe recorder of the progress messages.

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <sys/mount.h>

#include "files/download.hpp"
#include "services/log.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace bm::test {

inline std::string pseudo_random_bytes(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; i += 8) {
        const auto v = rng();
        for (std::size_t k = 0; k < 8 && i + k < n; ++k)
            s[i + k] = static_cast<char>(v >> (8 * k));
    }
    return s;
}

struct Recorder {
    std::mutex mu;
    std::int64_t bytes = 0; // Bytes minus Rollback
    std::map<std::string, int> kinds;
    std::vector<std::string> order; // "Kind path"

    ProgressFn fn() {
        return [this](const DownloadEvent& ev) {
            std::lock_guard lock(mu);
            std::visit(
                [&](const auto& e) {
                    using T = std::decay_t<decltype(e)>;
                    std::string name;
                    if constexpr (std::is_same_v<T, dl::Bytes>) {
                        bytes += static_cast<std::int64_t>(e.n);
                        name = "Bytes";
                    } else if constexpr (std::is_same_v<T, dl::Rollback>) {
                        bytes -= static_cast<std::int64_t>(e.n);
                        name = "Rollback";
                    } else if constexpr (std::is_same_v<T, dl::Started>) {
                        name = "Started";
                    } else if constexpr (std::is_same_v<T, dl::SourceSwitch>) {
                        name = "SourceSwitch";
                    } else if constexpr (std::is_same_v<T, dl::Restart>) {
                        name = "Restart";
                    } else if constexpr (std::is_same_v<T, dl::Done>) {
                        name = "Done";
                    } else if constexpr (std::is_same_v<T, dl::Checked>) {
                        name = "Checked";
                    } else {
                        name = "CheckDone";
                    }
                    ++kinds[name];
                    order.push_back(name);
                },
                ev);
        };
    }
    int count(const std::string& k) {
        std::lock_guard lock(mu);
        return kinds.count(k) ? kinds[k] : 0;
    }
    // `bytes` while the download still runs on its workers.
    std::int64_t bytes_now() {
        std::lock_guard lock(mu);
        return bytes;
    }
};

inline DownloaderPlan small_plan(std::vector<std::string> sources) {
    DownloaderPlan p;
    p.sources = std::move(sources);
    p.timeout = std::chrono::milliseconds(1500);
    p.chunk_size = p.split_threshold = 64 * 1024;
    p.chunks = 3;
    p.connections = 4;
    p.retry_delay_ms = 1;
    p.retries = 2;
    return p;
}

// Log lines written since the mark that contain `needle`.
inline int log_count(const std::string& needle) {
    int n = 0;
    for (const auto& l : log_tail(3000))
        if (l.find(needle) != std::string::npos) ++n;
    return n;
}

// Counts the log lines containing `needle` written from now on: the lines
// of the cases run before in the same process stay in the log.
inline std::function<int()> log_counter(std::string needle) {
    const int before = log_count(needle);
    return [needle = std::move(needle), before] { return log_count(needle) - before; };
}

// A tmpfs of `bytes` mounted over the folder `dir` (which must exist) for
// one scope: a disk that really fills up. Mounting needs root; without it
// `mounted()` is false and the caller skips.
class SmallFilesystem {
  public:
    SmallFilesystem(std::filesystem::path dir, std::uint64_t bytes) : dir_(std::move(dir)) {
        const std::string options = "size=" + std::to_string(bytes);
        mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
        if (!mounted_) error_ = errno;
    }
    ~SmallFilesystem() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    SmallFilesystem(const SmallFilesystem&) = delete;
    SmallFilesystem& operator=(const SmallFilesystem&) = delete;
    bool mounted() const { return mounted_; }
    int error() const { return error_; }

  private:
    std::filesystem::path dir_;
    bool mounted_ = false;
    int error_ = 0;
};

} // namespace bm::test

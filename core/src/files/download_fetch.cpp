// Fetching a byte range of one file into a part file: the request and its
// checks, the tries and their resume, the rotation over the sources.
#include "files/download.hpp"

#include <charconv>
#include <fmt/format.h>
#include <thread>

#include "base/url.hpp"
#include "services/log.hpp"

namespace bm {

namespace {

// Parses "bytes a-b/total" (total may be '*').
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_content_range(std::string_view v) {
    if (!v.starts_with("bytes ")) return std::nullopt;
    v.remove_prefix(6);
    const auto dash = v.find('-');
    const auto slash = v.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
    std::uint64_t a = 0, b = 0;
    auto pa = std::from_chars(v.data(), v.data() + dash, a);
    auto pb = std::from_chars(v.data() + dash + 1, v.data() + slash, b);
    if (pa.ec != std::errc() || pa.ptr != v.data() + dash || pb.ec != std::errc() || pb.ptr != v.data() + slash)
        return std::nullopt;
    return std::pair{a, b};
}

// Received data is pushed towards the disk in steps of this size while the
// transfer goes on: the caller's flush before it marks a part done then waits
// for the last step only, instead of for the whole part at once.
constexpr std::uint64_t kWritebackStep = 4 * kMiB;

// One try of a fetch: the request and its body. Returns the error text of a
// failed try, or none on success; `cancelled` is set when the flag stopped it,
// `disk_full` when the disk took no more bytes.
struct TryResult {
    std::optional<std::string> error;
    bool cancelled = false;
    std::optional<CoreError> disk_full;
};

TryResult fetch_try(Downloader& d, const std::string& url, std::string_view rel_path, std::uint64_t offset,
                    std::uint64_t len, bool ranged, std::uint64_t& have, platform::File& file,
                    const ProgressFn& progress) {
    const std::uint64_t remaining = len - have;
    const std::uint64_t start = offset + have;
    const bool send_range = have > 0 || ranged;
    platform::HttpRequest req;
    req.url = url;
    if (send_range) req.headers.push_back({"Range", fmt::format("bytes={}-{}", start, offset + len - 1)});
    req.cancel = d.cancel.get();

    std::optional<std::string> failure;
    std::optional<CoreError> disk_full;
    std::uint64_t got = 0;
    std::uint64_t written_back = start;
    req.on_head = [&](const platform::HttpResponse& head) {
        const int st = head.status;
        if (st >= 400) {
            failure = fmt::format("{}: status code {}", head.url, st);
            if (head.redirected()) *failure += fmt::format(" (redirected from {})", head.first_url);
            return false;
        }
        if (send_range) {
            if (st == 206) {
                // Data at the wrong place is worse than no data: the reply must
                // cover exactly the bytes asked for.
                const auto cr = head.header("content-range");
                const auto range = cr ? parse_content_range(*cr) : std::nullopt;
                if (!range || range->first != start || range->second != offset + len - 1) {
                    failure = fmt::format("Content-Range \"{}\" does not match bytes={}-{}", cr.value_or(""), start,
                                          offset + len - 1);
                    return false;
                }
                return true;
            }
            if (st == 200) {
                if (start == 0) return true;
                failure = "server ignored the Range header";
                return false;
            }
        } else if (st == 200) {
            return true;
        }
        failure = fmt::format("unexpected status {}", st);
        return false;
    };
    req.on_data = [&](std::string_view piece) {
        if (piece.empty()) return true;
        if (got + piece.size() > remaining) {
            failure = fmt::format("body is longer than {} bytes", remaining);
            return false;
        }
        if (auto w = file.write_at(start + got, piece); !w) {
            failure = w.error().text;
            if (w.error().disk_full) disk_full = std::move(w.error());
            return false;
        }
        got += piece.size();
        have += piece.size();
        if (start + got - written_back >= kWritebackStep) {
            file.start_writeback(written_back, start + got - written_back);
            written_back = start + got;
        }
        emit(progress, dl::Bytes{piece.size(), rel_path});
        return true;
    };

    auto resp = d.agent.perform(req);
    if (disk_full) return {failure, false, std::move(disk_full)};
    if (!resp) {
        if (resp.error().is(CoreError::Kind::Cancelled)) return {std::nullopt, true};
        return {failure ? failure : std::optional<std::string>(resp.error().text), false};
    }
    if (failure) return {failure, false};
    if (got != remaining) return {fmt::format("body is {} bytes, expected {}", got, remaining), false};
    return {};
}

} // namespace

std::string download_url(std::string_view base, std::string_view rel_path) {
    while (base.ends_with('/'))
        base.remove_suffix(1);
    std::string out(base);
    out += '/';
    for (char c : rel_path) {
        const auto b = static_cast<unsigned char>(c);
        const bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                          b == '.' || b == '_' || b == '~' || b == '/';
        if (keep) {
            out += c;
        } else {
            out += fmt::format("%{:02X}", b);
        }
    }
    return out;
}

Status fetch_range(Downloader& d, std::string_view rel_path, std::uint64_t len, std::optional<PartRange> range,
                   platform::File& file, const ProgressFn& progress) {
    const auto& sources = d.plan.sources;
    if (sources.empty()) return fail(CoreError::network("no download sources configured"));
    const std::uint64_t offset = range ? range->start : 0;
    std::string last_error = "no attempt";
    std::uint64_t have = 0;
    unsigned free_tries = 0;
    const std::size_t n = sources.size();
    const std::size_t first = static_cast<std::size_t>(d.last_good_source.load() % n);

    auto rollback = [&] {
        if (have > 0) emit(progress, dl::Rollback{have, rel_path});
    };

    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t idx = (first + k) % n;
        const std::string url = download_url(sources[idx], rel_path);
        std::uint32_t try_index = 0;
        while (try_index <= d.plan.retries) {
            if (d.cancelled()) {
                rollback();
                return fail(CoreError::cancelled());
            }
            // Slept whole: a pause during the back-off is seen by the try that
            // follows it.
            if (try_index > 0 && d.plan.retry_delay_ms > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(d.plan.retry_delay_ms * try_index));
            bool ok = have == len;
            std::optional<std::string> error;
            const std::uint64_t have_before = have;
            if (!ok) {
                auto t = fetch_try(d, url, rel_path, offset, len, range.has_value(), have, file, progress);
                if (t.cancelled) {
                    rollback();
                    return fail(CoreError::cancelled());
                }
                // Another try, here or at another source, would only fill
                // the disk up to the same point again.
                if (t.disk_full) {
                    rollback();
                    return fail(std::move(*t.disk_full));
                }
                ok = !t.error;
                error = std::move(t.error);
            }
            if (ok) {
                d.net_bytes.fetch_add(len);
                const auto prev = d.last_good_source.exchange(idx);
                if (prev != idx) {
                    d.source_switches.fetch_add(1);
                    log_line(fmt::format("dl source switch -> {} ({})", url_host(sources[idx]), rel_path));
                    emit(progress, dl::SourceSwitch{rel_path, sources[idx]});
                }
                return {};
            }
            log_line(fmt::format("dl retry {} {}{} try {}: {}{}", url_host(sources[idx]), rel_path,
                                 range ? fmt::format(" [{}-{}]", range->start, range->end) : std::string(),
                                 try_index + 1, *error,
                                 have > 0 ? fmt::format(" (have {}/{}, resume)", have, len) : std::string()));
            last_error = fmt::format("{}: {}", url, *error);
            // A try that moved real data does not use up the source's tries,
            // so a long file on a flaky line still finishes.
            if (free_tries < 50 && have - have_before >= 65'536) {
                ++free_tries;
            } else {
                ++try_index;
            }
        }
    }
    rollback();
    return fail(CoreError::all_sources_failed(std::string(rel_path), last_error));
}

} // namespace bm

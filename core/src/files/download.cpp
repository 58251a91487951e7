#include "files/download.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <fmt/format.h>
#include <thread>

#include "base/unicode.hpp"
#include "base/url.hpp"
#include "platform/fs.hpp"
#include "platform/net.hpp"
#include "services/log.hpp"

namespace bm {

namespace {

std::uint64_t clamp_u64(std::uint64_t v, std::uint64_t lo, std::uint64_t hi) { return v < lo ? lo : v > hi ? hi : v; }

platform::HttpAgentOptions agent_options_for(const DownloaderPlan& plan, platform::HttpAgentOptions o) {
    o.connect_timeout = std::chrono::milliseconds(10'000);
    o.idle_timeout = plan.timeout;
    o.overall_timeout = std::chrono::milliseconds(0);
    o.user_agent.clear(); // no identity of the launcher towards download sources
    o.follow_redirects = true;
    o.accept_compressed = false;
    // Fewer, larger reads from the socket and writes to the part file.
    if (o.receive_buffer == 0) o.receive_buffer = 128 * 1024;
    return o;
}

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

// ---- plan and agent ------------------------------------------------------

std::uint64_t download_plan(DownloaderPlan& plan, const EffectiveDownloadParams& p) {
    const std::uint64_t files_parallel = clamp_u64(p.files, 1, 8);
    plan.chunks = clamp_u64(p.chunks, 1, 16);
    const std::uint64_t chunk_mb = p.chunk_mb < 5 ? 4 : std::min<std::uint64_t>(p.chunk_mb, 64);
    plan.chunk_size = plan.split_threshold = chunk_mb * kMiB;
    const std::uint64_t conns =
        p.connections ? std::max<std::uint64_t>(*p.connections, 1) : files_parallel * plan.chunks;
    plan.connections = std::min<std::uint64_t>(conns, 128);
    return files_parallel;
}

Result<std::vector<SocketAddr>> resolve_preferred(const PreferredIps& prefer, std::string_view address,
                                                  const SystemResolver& system) {
    std::string_view host = address;
    std::uint16_t port = 443;
    if (const auto colon = address.rfind(':'); colon != std::string_view::npos) {
        host = address.substr(0, colon);
        std::string_view port_text = address.substr(colon + 1);
        if (port_text.starts_with('+')) port_text.remove_prefix(1);
        unsigned v = 0;
        auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), v);
        if (ec == std::errc() && p == port_text.data() + port_text.size() && !port_text.empty() && v <= 65535)
            port = static_cast<std::uint16_t>(v);
    }
    std::vector<SocketAddr> out;
    if (host == prefer.host && !prefer.ips.empty()) {
        const std::size_t n = prefer.ips.size();
        const std::size_t start = prefer.next->fetch_add(1) % n;
        for (std::size_t k = 0; k < n; ++k)
            out.push_back({prefer.ips[(start + k) % n], port});
    }
    auto resolved = system ? system(host, port) : platform::resolve_host(host, port);
    if (!resolved) {
        if (!out.empty()) return out;
        return fail(std::move(resolved.error()));
    }
    for (auto& ip : *resolved) {
        SocketAddr a{std::move(ip), port};
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
    }
    return out;
}

std::unique_ptr<Downloader> new_downloader(DownloaderPlan plan, platform::HttpAgentOptions agent_options) {
    auto options = agent_options_for(plan, std::move(agent_options));
    auto d = std::unique_ptr<Downloader>(
        new Downloader{std::move(plan), platform::HttpAgent(std::move(options)), std::nullopt});
    return d;
}

std::unique_ptr<Downloader> new_downloader_with_preferred_ips(DownloaderPlan plan, PreferredIps prefer,
                                                              platform::HttpAgentOptions agent_options) {
    log_line(fmt::format("dl prefer ips for {}: [{}]", prefer.host, fmt::join(prefer.ips, ", ")));
    auto options = agent_options_for(plan, std::move(agent_options));
    // The agent asks the hook for every connection; the preferred addresses
    // go first, the system's own answers follow as a fallback. A resolver the
    // caller passed in stands for the system's (tests).
    SystemResolver system;
    if (options.resolver) {
        system = [inner = options.resolver](std::string_view host, std::uint16_t port) { return inner(host, port); };
    }
    options.resolver = [prefer, system](std::string_view host, std::uint16_t port) -> Result<std::vector<std::string>> {
        auto addrs = resolve_preferred(prefer, fmt::format("{}:{}", host, port), system);
        if (!addrs) return fail(std::move(addrs.error()));
        std::vector<std::string> ips;
        for (auto& a : *addrs)
            ips.push_back(std::move(a.ip));
        return ips;
    };
    auto d = std::unique_ptr<Downloader>(
        new Downloader{std::move(plan), platform::HttpAgent(std::move(options)), std::move(prefer)});
    return d;
}

Downloader& replace_cancel_flag(Downloader& d, std::shared_ptr<std::atomic<bool>> flag) {
    if (flag) d.cancel = std::move(flag);
    return d;
}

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

// ---- fetch ---------------------------------------------------------------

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
            if (try_index > 0 && d.plan.retry_delay_ms > 0) {
                // Waited in slices so a pause is not held up by the back-off.
                const auto until =
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(d.plan.retry_delay_ms * try_index);
                while (!d.cancelled() && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                if (d.cancelled()) continue;
            }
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

// ---- files and the pool --------------------------------------------------

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
    return std::max(0.001, std::chrono::duration<double>(Clock::now() - t).count());
}

std::string last_good_host(const Downloader& d) {
    const auto& s = d.plan.sources;
    if (s.empty()) return {};
    return url_host(s[static_cast<std::size_t>(d.last_good_source.load() % s.size())]);
}

// The part count of a file, refusing sizes no real game file has: they
// would overflow offsets or ask for an absurd resume record.
Result<std::uint64_t> part_count(const FileEntry& e, std::uint64_t chunk) {
    chunk = std::max<std::uint64_t>(chunk, 1);
    const std::uint64_t n = e.size / chunk + (e.size % chunk != 0 ? 1 : 0);
    if (e.size > static_cast<std::uint64_t>(INT64_MAX) || n > kMaxPartsPerFile)
        return fail(CoreError::invalid_manifest(fmt::format("size {} out of range for {}", e.size, e.path)));
    return n;
}

PartRange part_range(std::uint64_t i, std::uint64_t size, std::uint64_t chunk) {
    const std::uint64_t start = i * chunk;
    return {start, std::min(start + chunk, size) - 1};
}

std::uint64_t part_len(std::uint64_t i, std::uint64_t size, std::uint64_t chunk) {
    const auto r = part_range(i, size, chunk);
    return r.end - r.start + 1;
}

// A resume record is used only when it describes exactly this download and
// the part file it speaks for is there at full length.
PartState trusted_or_fresh(const fs::path& record, const fs::path& part, const FileEntry& e, std::uint64_t chunk,
                           std::uint64_t n) {
    PartState fresh{e.size, e.sha256, chunk, std::vector<bool>(static_cast<std::size_t>(n), false)};
    auto text = platform::read_file(record);
    if (!text) return fresh;
    auto st = parse_part_state(*text);
    if (!st) return fresh;
    if (st->size != e.size || !equals_ignore_ascii_case(st->sha256, e.sha256) || st->chunk_size != chunk ||
        st->done.size() != n)
        return fresh;
    // The stored parts count only in a plain file of our own: not reached
    // through a link, not another name of some other file.
    auto attrs = platform::file_attrs_nofollow(part);
    if (!attrs || !attrs->regular || attrs->links != 1 || attrs->size != e.size) return fresh;
    return std::move(*st);
}

std::uint64_t done_bytes(const PartState& st) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < st.done.size(); ++i)
        if (st.done[i]) sum += part_len(i, st.size, st.chunk_size);
    return sum;
}

bool any_done(const PartState& st) { return std::find(st.done.begin(), st.done.end(), true) != st.done.end(); }

// Opens the part file: kept when it holds stored parts (and then sized to
// the whole file), else emptied.
Result<std::shared_ptr<platform::File>> open_part_file(const fs::path& part, bool chunked, bool keep,
                                                       std::uint64_t size) {
    auto f = platform::File::open(part, platform::File::Mode::ReadWriteCreate);
    if (!f) return fail(std::move(f.error()));
    if (!keep) {
        if (auto ok = f->set_size(0); !ok) return fail(std::move(ok.error()));
    }
    if (chunked) {
        auto cur = f->size();
        if (!cur) return fail(std::move(cur.error()));
        if (*cur != size) {
            if (auto ok = f->set_size(size); !ok) return fail(std::move(ok.error()));
        }
    }
    return std::make_shared<platform::File>(std::move(*f));
}

enum class Finished { Ok, Mismatch };

// `digest`, when given, was read back from the part file after its last
// byte was written; otherwise the whole file is hashed here.
Result<Finished> finish_file(Downloader& d, const FileEntry& e, const fs::path& target, const fs::path& part,
                             const fs::path& record, const ProgressFn& progress,
                             std::optional<std::string> digest = std::nullopt) {
    if (e.size == 0) {
        auto f = open_part_file(part, false, false, 0);
        if (!f) return fail(std::move(f.error()));
    }
    auto hash = digest ? Result<std::string>(std::move(*digest)) : sha256_file(part);
    if (!hash) return fail(std::move(hash.error()));
    // What gets the game file's name is the plain file written here; a link
    // put at the part's name meanwhile is thrown away with the part.
    auto attrs = platform::file_attrs_nofollow(part);
    const bool own = attrs && attrs->regular && attrs->links == 1;
    if (own && equals_ignore_ascii_case(*hash, e.sha256)) {
        // One rename over the target: there is never a moment without a file.
        if (auto ok = platform::rename_over(part, target); !ok) return fail(std::move(ok.error()));
        (void)platform::remove_file(record);
        emit(progress, dl::Done{e.path});
        return Finished::Ok;
    }
    (void)platform::remove_file(part);
    (void)platform::remove_file(record);
    d.redownloads.fetch_add(1);
    return Finished::Mismatch;
}

void report_mismatch(const FileEntry& e, const ProgressFn& progress) {
    emit(progress, dl::Rollback{e.size, e.path});
    emit(progress, dl::Restart{e.path});
}

// Parts of one file reach its resume record in batches. A fetched part
// waits in `fetched` until one fdatasync of the part file covers it; only
// then does the record call it stored. One thread at a time syncs and saves
// while the others go on fetching; that thread also saves the parts that
// arrive meanwhile before it lets go, so none is left waiting when their
// file fails or the download pauses.
struct PartCommits {
    std::vector<std::uint64_t> fetched;
    bool busy = false;   // a thread is syncing the file and saving the record
    bool closed = false; // no more saves: the file is being finished, or a save failed
    std::condition_variable idle;
};

// Called with `lock` held on the mutex that guards `c` and `state`; the
// lock is let go during the disk work. Returns at once when another thread
// is saving: that thread takes the parts waiting here too. After a failed
// save the record claims nothing more: a second fdatasync can succeed for
// data that never reached the disk, so those parts are fetched again.
Status commit_parts(std::unique_lock<std::mutex>& lock, PartCommits& c, PartState& state, const fs::path& record,
                    platform::File& file) {
    if (c.busy || c.closed) return {};
    c.busy = true;
    Status ok;
    while (ok && !c.fetched.empty()) {
        const std::vector<std::uint64_t> batch = std::exchange(c.fetched, {});
        lock.unlock();
        ok = file.sync_data();
        lock.lock();
        if (!ok) break;
        for (const auto i : batch)
            state.done[static_cast<std::size_t>(i)] = true;
        const PartState snapshot = state;
        lock.unlock();
        ok = save_part_state(snapshot, record);
        lock.lock();
    }
    if (!ok) {
        c.fetched.clear();
        c.closed = true;
    }
    c.busy = false;
    c.idle.notify_all();
    return ok;
}

// No record save may land after the file was renamed into place and its
// record removed: waits for the one under way, then refuses new ones.
void close_commits(std::unique_lock<std::mutex>& lock, PartCommits& c) {
    c.idle.wait(lock, [&] { return !c.busy; });
    c.closed = true;
}

// Starts up to `n` workers running `work` and joins them. Every worker takes
// jobs until none is left, so fewer threads than asked (or the calling
// thread alone) still do all the work.
void run_workers(const Downloader& d, std::uint64_t n, const std::function<void()>& work) {
    const FanOut out = fan_out(static_cast<std::size_t>(n), work, d.plan.refuse_thread_start);
    if (out.started < out.asked) log_line(fmt::format("dl workers: {} of {} threads started", out.started, out.asked));
}

struct PoolFile {
    FileEntry entry;
    fs::path target, part, record;
    bool chunked = false;
    std::uint64_t parts = 0;
    PartState state;
    std::mutex mu;
    std::optional<Clock::time_point> started;
    std::shared_ptr<platform::File> file;
    PartCommits commits;
    std::uint64_t remaining = 0;
    std::uint64_t net_at_start = 0;
    bool failed = false;
    // The digest of a split file grows while its parts arrive: the run of
    // parts from the start that are all in the file is read back and hashed
    // at once, so that the last part leaves little to hash. A part's bytes
    // never change once its fetch returned, so the digest is the one of the
    // file on disk.
    std::vector<bool> arrived;
    std::uint64_t hashed_parts = 0;
    bool hashing = false;     // one thread at a time feeds the hasher, without the lock
    bool hash_broken = false; // the whole file gets hashed at the end instead
    std::optional<FilePrefixHasher> hasher;
    std::condition_variable hash_idle;
};

// Called with `lock` held on `pf.mu`; lets it go while reading and hashing.
void advance_hash(PoolFile& pf, std::unique_lock<std::mutex>& lock, std::uint64_t chunk) {
    if (pf.hashing || pf.hash_broken) return;
    pf.hashing = true;
    while (!pf.hash_broken && pf.hashed_parts < pf.parts && pf.arrived[static_cast<std::size_t>(pf.hashed_parts)]) {
        const std::uint64_t first = pf.hashed_parts;
        std::uint64_t last = first;
        while (last + 1 < pf.parts && pf.arrived[static_cast<std::size_t>(last + 1)])
            ++last;
        const std::uint64_t from = part_range(first, pf.entry.size, chunk).start;
        const std::uint64_t to = part_range(last, pf.entry.size, chunk).end + 1;
        // Read through the descriptor the parts were written to: a second
        // one per file in flight would double what the download holds open.
        const std::shared_ptr<platform::File> file = pf.file;
        lock.unlock();
        Status ok;
        if (!file) ok = fail(CoreError::io("part file closed"));
        if (ok && !pf.hasher) {
            auto h = FilePrefixHasher::start();
            if (h)
                pf.hasher.emplace(std::move(*h));
            else
                ok = fail(std::move(h.error()));
        }
        if (ok && pf.hasher->hashed() != from) ok = fail(CoreError::io("hash out of step"));
        if (ok) ok = pf.hasher->feed(*file, to - from);
        lock.lock();
        if (ok)
            pf.hashed_parts = last + 1;
        else
            pf.hash_broken = true;
    }
    pf.hashing = false;
    pf.hash_idle.notify_all();
}

// The digest of a split file whose parts have all arrived, when the running
// hash got through; none makes finish_file hash the whole file.
std::optional<std::string> final_digest(PoolFile& pf, std::unique_lock<std::mutex>& lock, std::uint64_t chunk) {
    if (!pf.chunked) return std::nullopt;
    pf.hash_idle.wait(lock, [&] { return !pf.hashing; });
    advance_hash(pf, lock, chunk);
    std::optional<std::string> out;
    if (!pf.hash_broken && pf.hashed_parts == pf.parts && pf.hasher && pf.hasher->hashed() == pf.entry.size)
        out = pf.hasher->finish();
    pf.hasher.reset();
    return out;
}

// The parts of `e` its resume record does not hold yet, fetched into the
// part file on the plan's part workers; fetched parts reach the record in
// batches, each behind a flush of the part file.
Status fetch_missing_parts(Downloader& d, const FileEntry& e, const fs::path& part, const fs::path& record,
                           const ProgressFn& progress) {
    const std::uint64_t chunk = std::max<std::uint64_t>(d.plan.chunk_size, 1);
    auto n = part_count(e, chunk);
    if (!n) return fail(std::move(n.error()));
    PartState state = trusted_or_fresh(record, part, e, chunk, *n);
    auto file = open_part_file(part, true, any_done(state), e.size);
    if (!file) return fail(std::move(file.error()));
    std::vector<std::uint64_t> undone;
    for (std::uint64_t i = 0; i < *n; ++i)
        if (!state.done[static_cast<std::size_t>(i)]) undone.push_back(i);
    if (const auto sum = done_bytes(state); sum > 0) emit(progress, dl::Bytes{sum, e.path});

    std::atomic<std::size_t> next{0};
    std::mutex mu;
    PartCommits commits;
    std::optional<CoreError> error;
    const auto worker = [&] {
        for (;;) {
            {
                std::lock_guard lock(mu);
                if (error) return;
            }
            const std::size_t k = next.fetch_add(1);
            if (k >= undone.size()) return;
            const auto r = part_range(undone[k], e.size, chunk);
            Status ok = fetch_range(d, e.path, r.end - r.start + 1, r, **file, progress);
            std::unique_lock lock(mu);
            if (ok) {
                commits.fetched.push_back(undone[k]);
                ok = commit_parts(lock, commits, state, record, **file);
            }
            if (!ok) {
                error = std::move(ok.error());
                return;
            }
        }
    };
    run_workers(d, std::min<std::uint64_t>(std::max<std::uint64_t>(undone.size(), 1), d.plan.chunks), worker);
    (void)(*file)->close();
    if (error) return fail(std::move(*error));
    return {};
}

// A file up to the split size, on one connection. No fdatasync here: the
// file only gets its name after its digest matched, and nothing vouches for
// it before the filesystem barrier of the verify cache save.
Status fetch_whole_file(Downloader& d, const FileEntry& e, const fs::path& part, const ProgressFn& progress) {
    auto file = open_part_file(part, false, false, e.size);
    if (!file) return fail(std::move(file.error()));
    Status ok = fetch_range(d, e.path, e.size, std::nullopt, **file, progress);
    if (ok) ok = (*file)->close();
    return ok;
}

// A job of the pool: a whole file, or one part of a split file.
struct DownloadJob {
    std::size_t file = 0;
    bool whole = true;
    std::uint64_t part = 0;
};

// What the worker that ran the last job of a file needs to finish it.
struct LastJob {
    Clock::time_point started;
    std::uint64_t net_at_start = 0;
    std::optional<std::string> digest;
};

// The whole-file and part jobs of a list of files on the plan's connections.
// The files are planned first (add_files), their jobs put in the order that
// bounds what is open at once (order_jobs), then every worker takes the
// next job until none is left (run); close hands over the results.
class DownloadPool {
  public:
    DownloadPool(Downloader& d, const fs::path& game_dir, VerifyCache& cache, const ProgressFn& progress)
        : d_(d), game_dir_(game_dir), progress_(progress), chunk_(std::max<std::uint64_t>(d.plan.chunk_size, 1)),
          conns_(std::max<std::uint64_t>(d.plan.connections.value_or(std::max<std::uint64_t>(d.plan.chunks, 1)), 1)) {
        results_.cache = &cache;
    }

    void add_files(const std::vector<FileEntry>& entries) {
        for (const auto& e : entries)
            add_file(e);
    }
    void order_jobs();
    void run() {
        run_workers(d_, std::min<std::uint64_t>(std::max<std::uint64_t>(jobs_.size(), 1), conns_), [this] { work(); });
    }
    PoolOutcome close();

  private:
    void add_file(const FileEntry& e);
    void work();
    bool run_job(const DownloadJob& job);
    Status open_file(PoolFile& pf);
    Status fetch_job(PoolFile& pf, const DownloadJob& job, platform::File& file);
    void fail_file(PoolFile& pf, const Status& error);
    std::optional<LastJob> job_done(PoolFile& pf);
    void finish(PoolFile& pf, LastJob last);
    void halt_if_disk_full(const Status& st);

    Downloader& d_;
    const fs::path& game_dir_;
    const ProgressFn& progress_;
    const std::uint64_t chunk_;
    const std::uint64_t conns_;
    PoolResults results_;
    std::vector<std::unique_ptr<PoolFile>> files_;
    std::vector<DownloadJob> jobs_;
    std::atomic<std::size_t> next_{0};
    // A full disk ends the whole pool: every other job would fail the same
    // way, and each would first fill what little space a delete freed.
    std::atomic<bool> halted_{false};
    std::mutex disk_full_mu_;
    std::optional<CoreError> disk_full_;
};

// A file too small to split is one whole-file job; a larger one has a job
// per part its resume record does not hold (or, with every part stored, a
// whole-file job that only finishes it).
void DownloadPool::add_file(const FileEntry& e) {
    auto target = safe_join(game_dir_, e.path);
    if (!target) return record_file_result(results_, game_dir_, e, fail(std::move(target.error())));
    if (auto ok = platform::make_dirs(target->parent_path()); !ok)
        return record_file_result(results_, game_dir_, e, ok);
    auto pf = std::make_unique<PoolFile>();
    pf->entry = e;
    pf->target = *target;
    std::tie(pf->part, pf->record) = part_file_paths(*target);
    const std::size_t index = files_.size();
    if (e.size <= d_.plan.split_threshold) {
        jobs_.push_back({index, true, 0});
        pf->remaining = 1;
    } else {
        auto n = part_count(e, chunk_);
        if (!n) return record_file_result(results_, game_dir_, e, fail(std::move(n.error())));
        pf->chunked = true;
        pf->parts = *n;
        pf->state = trusted_or_fresh(pf->record, pf->part, e, chunk_, *n);
        pf->arrived = pf->state.done;
        for (std::uint64_t i = 0; i < *n; ++i) {
            if (!pf->state.done[static_cast<std::size_t>(i)]) {
                jobs_.push_back({index, false, i});
                ++pf->remaining;
            }
        }
        if (pf->remaining == 0) {
            jobs_.push_back({index, true, 0});
            pf->remaining = 1;
        }
    }
    files_.push_back(std::move(pf));
}

// The parts of the split files are taken in turns, one file after the
// other, so the connections spread over the files: many writers on one
// file wait for each other in the kernel. The parts of each file still
// come in order, which keeps its running hash close behind them. The
// turns go round a window of as many files as there are connections,
// and the next window starts only when every job of this one was taken:
// a split file holds its part file open from its first part to its
// last, so the files open at once stay bounded by the connections (one
// window plus the files of the jobs still running), whatever the
// manifest holds.
// The whole files come last, largest first: while the last parts are
// under way, the connections that have no part left take them instead of
// waiting for the end.
void DownloadPool::order_jobs() {
    std::vector<std::uint64_t> seen(files_.size(), 0);
    std::vector<std::uint64_t> window(files_.size(), 0);
    std::uint64_t split_files = 0;
    for (std::size_t f = 0; f < files_.size(); ++f)
        if (files_[f]->chunked) window[f] = split_files++ / conns_;
    const std::uint64_t after_parts = split_files / conns_ + 1;
    std::vector<std::pair<std::pair<std::uint64_t, std::uint64_t>, DownloadJob>> ranked;
    ranked.reserve(jobs_.size());
    for (const auto& job : jobs_)
        ranked.emplace_back(job.whole ? std::pair{after_parts, UINT64_MAX - files_[job.file]->entry.size}
                                      : std::pair{window[job.file], seen[job.file]++},
                            job);
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t k = 0; k < jobs_.size(); ++k)
        jobs_[k] = ranked[k].second;
}

void DownloadPool::work() {
    for (;;) {
        if (d_.cancelled() || halted_.load(std::memory_order_relaxed)) return;
        const std::size_t j = next_.fetch_add(1);
        if (j >= jobs_.size() || !run_job(jobs_[j])) return;
    }
}

// One job from the opening of its file (at the file's first job) to the
// finish of the file (at its last); false when a pause stopped it.
bool DownloadPool::run_job(const DownloadJob& job) {
    PoolFile& pf = *files_[job.file];
    std::shared_ptr<platform::File> file;
    Status ok;
    {
        std::lock_guard lock(pf.mu);
        if (pf.failed) return true;
        if (!pf.file) ok = open_file(pf);
        file = pf.file;
    }
    if (ok) ok = fetch_job(pf, job, *file);
    if (!ok) {
        if (ok.error().is(CoreError::Kind::Cancelled)) return false;
        fail_file(pf, ok);
        return true;
    }
    auto last = job_done(pf);
    file.reset(); // the part file closes with its last holder
    if (last) finish(pf, std::move(*last));
    return true;
}

// Called with `pf.mu` held, at the first job of the file that gets to run.
Status DownloadPool::open_file(PoolFile& pf) {
    const FileEntry& e = pf.entry;
    Result<std::shared_ptr<platform::File>> opened;
    if (pf.chunked) {
        opened = open_part_file(pf.part, true, any_done(pf.state), e.size);
        if (opened) {
            emit(progress_, dl::Started{e.size, e.path});
            if (const auto sum = done_bytes(pf.state); sum > 0) emit(progress_, dl::Bytes{sum, e.path});
        }
    } else {
        emit(progress_, dl::Started{e.size, e.path});
        opened = open_part_file(pf.part, false, false, e.size);
    }
    if (!opened) return fail(std::move(opened.error()));
    pf.file = std::move(*opened);
    pf.started = Clock::now();
    pf.net_at_start = d_.net_bytes.load();
    return {};
}

// A part goes into the resume record behind a flush, and into the running
// hash of its file as soon as every part before it is there.
Status DownloadPool::fetch_job(PoolFile& pf, const DownloadJob& job, platform::File& file) {
    const FileEntry& e = pf.entry;
    if (job.whole) {
        // Unsynced on purpose, as in fetch_whole_file; a split file with
        // every part stored has only its finish left.
        if (e.size == 0 || pf.chunked) return {};
        return fetch_range(d_, e.path, e.size, std::nullopt, file, progress_);
    }
    const auto r = part_range(job.part, e.size, chunk_);
    Status ok = fetch_range(d_, e.path, r.end - r.start + 1, r, file, progress_);
    if (!ok) return ok;
    std::unique_lock lock(pf.mu);
    pf.arrived[static_cast<std::size_t>(job.part)] = true;
    pf.commits.fetched.push_back(job.part);
    // The last part too: when the finish fails (a full disk, a rename
    // refused) the next run only hashes the file again.
    ok = commit_parts(lock, pf.commits, pf.state, pf.record, file);
    if (ok) advance_hash(pf, lock, chunk_);
    return ok;
}

// The first failure of a file is its result; its other jobs are skipped.
void DownloadPool::fail_file(PoolFile& pf, const Status& error) {
    halt_if_disk_full(error);
    bool was_failed = false;
    {
        std::lock_guard lock(pf.mu);
        was_failed = pf.failed;
        pf.failed = true;
        pf.file.reset();
    }
    if (was_failed) return;
    log_line(fmt::format("dl failed {}: {}", pf.entry.path, error.error().display()));
    record_file_result(results_, game_dir_, pf.entry, error);
}

// Counts a job of `pf` done; after its last one, the file's record takes no
// more saves and its digest is complete.
std::optional<LastJob> DownloadPool::job_done(PoolFile& pf) {
    std::unique_lock lock(pf.mu);
    if (pf.remaining > 0) --pf.remaining;
    if (pf.remaining > 0 || pf.failed) return std::nullopt;
    close_commits(lock, pf.commits);
    LastJob last;
    last.digest = final_digest(pf, lock, chunk_);
    pf.file.reset();
    last.started = pf.started.value_or(Clock::now());
    last.net_at_start = pf.net_at_start;
    return last;
}

// A file whose digest does not match gets one more download of its own.
void DownloadPool::finish(PoolFile& pf, LastJob last) {
    const FileEntry& e = pf.entry;
    Status outcome;
    auto fin = finish_file(d_, e, pf.target, pf.part, pf.record, progress_, std::move(last.digest));
    if (!fin) {
        outcome = fail(std::move(fin.error()));
    } else if (*fin == Finished::Ok) {
        const std::uint64_t now = d_.net_bytes.load();
        log_line(fmt::format("dl ok {} size={} {:.1f}s via {} (pool, total net since start {}MB)", e.path, e.size,
                             seconds_since(last.started), last_good_host(d_),
                             (now > last.net_at_start ? now - last.net_at_start : 0) / 1'000'000));
    } else {
        log_line(fmt::format("dl sha256 mismatch {} (pool), redownload", e.path));
        report_mismatch(e, progress_);
        outcome = download_file(d_, game_dir_, e, progress_);
    }
    halt_if_disk_full(outcome);
    record_file_result(results_, game_dir_, e, outcome);
}

void DownloadPool::halt_if_disk_full(const Status& st) {
    if (st || !st.error().disk_full) return;
    std::lock_guard lock(disk_full_mu_);
    if (!disk_full_) disk_full_ = st.error();
    halted_.store(true, std::memory_order_relaxed);
}

PoolOutcome DownloadPool::close() {
    return PoolOutcome{std::move(results_.downloaded), std::move(results_.failed), std::move(disk_full_)};
}

} // namespace

std::pair<fs::path, fs::path> part_file_paths(const fs::path& target) {
    fs::path part = target;
    part += ".part";
    fs::path record = target;
    record += ".part.json";
    return {part, record};
}

std::uint64_t stored_part_bytes(const FileEntry& e, const fs::path& target) {
    const auto [part, record] = part_file_paths(target);
    auto text = platform::read_file(record);
    if (!text) return 0;
    auto st = parse_part_state(*text);
    if (!st || st->chunk_size == 0) return 0;
    auto n = part_count(e, st->chunk_size);
    if (!n) return 0;
    return done_bytes(trusted_or_fresh(record, part, e, st->chunk_size, *n));
}

Status save_part_state(const PartState& state, const fs::path& record_path) {
    auto text = part_state_to_json(state);
    if (!text) return fail(std::move(text.error()));
    return platform::write_file_atomic(record_path, platform::tmp_sibling(record_path), *text);
}

void record_file_result(PoolResults& results, const fs::path& game_dir, const FileEntry& entry, const Status& outcome) {
    if (outcome) {
        {
            std::lock_guard lock(results.cache_mu);
            if (results.cache) update_cache_entry(*results.cache, game_dir, entry.path, entry.sha256);
        }
        std::lock_guard lock(results.downloaded_mu);
        results.downloaded.push_back(entry.path);
        return;
    }
    if (outcome.error().is(CoreError::Kind::Cancelled)) return;
    std::lock_guard lock(results.failed_mu);
    results.failed.emplace_back(entry.path, outcome.error().display());
}

Status download_file(Downloader& d, const fs::path& game_dir, const FileEntry& e, const ProgressFn& progress) {
    auto target = safe_join(game_dir, e.path);
    if (!target) return fail(std::move(target.error()));
    if (auto ok = platform::make_dirs(target->parent_path()); !ok) return ok;
    const auto [part, record] = part_file_paths(*target);
    emit(progress, dl::Started{e.size, e.path});
    const auto t0 = Clock::now();
    const std::uint64_t net0 = d.net_bytes.load();

    for (int attempt = 1; attempt <= 2; ++attempt) {
        Status fetched;
        if (e.size > d.plan.split_threshold) {
            fetched = fetch_missing_parts(d, e, part, record, progress);
        } else if (e.size > 0) {
            fetched = fetch_whole_file(d, e, part, progress);
        }
        if (!fetched) return fetched;
        auto fin = finish_file(d, e, *target, part, record, progress);
        if (!fin) return fail(std::move(fin.error()));
        if (*fin == Finished::Ok) {
            const std::uint64_t now = d.net_bytes.load();
            const std::uint64_t net = now > net0 ? now - net0 : 0;
            const double secs = seconds_since(t0);
            log_line(fmt::format("dl ok {} size={} net={} {:.1f}s {:.2f}MB/s via {}", e.path, e.size, net, secs,
                                 static_cast<double>(net) / 1e6 / secs, last_good_host(d)));
            return {};
        }
        log_line(fmt::format("dl sha256 mismatch {} (attempt {}), redownload", e.path, attempt));
        report_mismatch(e, progress);
    }
    return fail(CoreError::sha256_mismatch(e.path));
}

PoolOutcome run_download_pool(Downloader& d, const fs::path& game_dir, const std::vector<FileEntry>& entries,
                              VerifyCache& cache, const ProgressFn& progress) {
    DownloadPool pool(d, game_dir, cache, progress);
    pool.add_files(entries);
    pool.order_jobs();
    pool.run();
    return pool.close();
}

} // namespace bm

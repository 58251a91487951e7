/*
 * Plans and runs the copy of a game folder into a launcher-managed target. The scan walks the
 * source with an explicit stack, applies the skip and drive-root rules and sorts its result; the
 * plan adds up the bytes not yet present and checks space and a running game. The copy writes a
 * copying marker, creates every folder, then runs worker threads that share one index into a
 * largest-first list, each copying a file into a partial file, hashing the bytes read back and
 * renaming it into place. Shared carries the first error and a stop flag, ProgressState the atomic
 * counters, throttled reports and digests; afterwards the target is counted, digests go to the
 * verify cache, the disk is synced and the managed marker replaces the copying marker.
 */
#include "folders/copy.hpp"

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <openssl/evp.h>
#include <system_error>

#include "base/fan_out.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "files/verify.hpp"
#include "platform/clock.hpp"
#include "platform/file.hpp"
#include "platform/tree.hpp"
#include "platform/volumes.hpp"
#include "services/log.hpp"

namespace bm {

namespace fs = std::filesystem;

namespace {

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

bool top_rule(std::string_view l, std::string_view prefix) {
    // The prefix matches itself or anything below it: "marrowgategame/saved/logs/a.txt" matches,
    // "marrowgategame/saved/logsx" does not, as the next character must be '/'.
    return l == prefix || (l.size() > prefix.size() && l.starts_with(prefix) && l[prefix.size()] == '/');
}

// Only the game's own entries at the top of a source that is a drive root.
bool game_entry_at_root(std::string_view name, bool is_dir) {
    // Lowercased so the rule holds for any spelling of case; folders are taken only by exact name,
    // files only by extension.
    const std::string l = lower_unicode(name);
    if (is_dir) return l == "engine" || l == "marrowgategame";
    for (std::string_view ext : {".exe", ".dll", ".txt", ".ini", ".json"})
        if (ends_with(l, ext)) return true;
    return false;
}

// Owns one EVP digest context for its lifetime; copying is deleted because two copies would free
// the same context.
struct Sha256 {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Sha256() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(ctx); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const char* p, std::size_t n) { EVP_DigestUpdate(ctx, p, n); }
    std::string hex() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        EVP_DigestFinal_ex(ctx, md, &len);
        static constexpr char digits[] = "0123456789abcdef";
        std::string out;
        out.reserve(len * 2);
        for (unsigned i = 0; i < len; ++i) {
            // Each digest byte becomes two lowercase hex digits, high nibble first: 0xa5 gives
            // "a5".
            out.push_back(digits[md[i] >> 4]);
            out.push_back(digits[md[i] & 15]);
        }
        return out;
    }
};

using Clock = std::chrono::steady_clock;

// A file's digest with the size and time the file had when it was hashed:
// the cache takes the digest only while the file still shows both.
struct CopiedDigest {
    std::string rel;
    std::string sha256;
    platform::EntryInfo written;
};

// Workers update the counters concurrently, hence atomics; report_mutex covers only last_report,
// digest_mutex only digests.
struct ProgressState {
    const CopyProgressFn* callback = nullptr;
    std::uint64_t total = 0;
    std::uint64_t files_total = 0;
    std::atomic<std::uint64_t> copied{0};
    std::atomic<std::uint64_t> files_done{0};
    std::atomic<std::uint64_t> written{0};
    Clock::time_point started;
    Clock::duration interval{};
    std::mutex report_mutex;
    Clock::time_point last_report;
    std::mutex digest_mutex;
    std::vector<CopiedDigest> digests;
};

void report(ProgressState& st, std::optional<std::string> file, bool forced) {
    {
        // Only the throttle check is locked, so two threads cannot both pass within one interval;
        // a forced report always passes.
        std::lock_guard lock(st.report_mutex);
        const auto now = Clock::now();
        if (!forced && now - st.last_report < st.interval) return;
        st.last_report = now;
    }
    CopyProgress p;
    p.copied = st.copied.load();
    p.total = st.total;
    p.files_done = st.files_done.load();
    p.files_total = st.files_total;
    p.file = std::move(file);
    const std::uint64_t written = st.written.load();
    // Elapsed time is floored at 1 ms so the rate never divides by zero.
    const double secs = std::max(0.001, std::chrono::duration<double>(Clock::now() - st.started).count());
    // The rate uses written, which excludes files skipped as already copied, so resuming does not
    // inflate it; copied includes them.
    p.bytes_per_sec = written == 0 ? 0 : static_cast<std::uint64_t>(static_cast<double>(written) / secs);
    // Remaining bytes clamp at zero if copied passed the total. Example: total 1000 MB, copied 400
    // MB, 100 MB/s gives 6 s.
    if (p.bytes_per_sec > 0) p.eta_secs = (p.total > p.copied ? p.total - p.copied : 0) / p.bytes_per_sec;
    if (st.callback != nullptr && *st.callback) (*st.callback)(p);
}

struct Shared {
    const fs::path* source = nullptr;
    const GameFolder* target = nullptr;
    const std::vector<const ScannedFile*>* order = nullptr;
    ProgressState* progress = nullptr;
    const std::atomic<bool>* cancel = nullptr;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex error_mutex;
    std::optional<CoreError> first_error;

    void record(CoreError e) {
        std::lock_guard lock(error_mutex);
        // A cancellation in the slot gives way to a later error, so a real failure wins over the
        // cancellations it causes in other workers; otherwise the first error stands. Setting stop
        // makes every worker quit at its next step or file.
        const bool slot_cancelled = first_error && first_error->kind == CoreError::Kind::Clone &&
                                    first_error->clone.kind == CloneError::Kind::Cancelled;
        if (!first_error || slot_cancelled) first_error = std::move(e);
        stop = true;
    }
};

CoreError copy_failed(const std::string& rel, const CoreError& e) {
    return CoreError::from_clone(CloneError::copy_failed(rel, e.display()));
}

Status copy_one_file(Shared& sh, const ScannedFile& file, std::vector<char>& buf) {
    ProgressState& st = *sh.progress;
    // A file already in place counts toward copied and files_done but not written, and leaves no
    // digest.
    if (already_copied(*sh.target, file)) {
        st.copied += file.size;
        st.files_done += 1;
        report(st, std::nullopt, false);
        return {};
    }
    const fs::path src = long_join(*sh.source, file.rel);
    const fs::path dst = sh.target->join(file.rel);
    // The copy goes to a sibling with the partial suffix, renamed only after it is closed, so a
    // half-written file never carries the final name; the skip rules keep partial files out of
    // later scans.
    fs::path part = dst;
    part += std::string(kPartSuffix);
    auto in = platform::File::open(src, platform::File::Mode::Read);
    if (!in) return fail(copy_failed(file.rel, in.error()));
    in->advise_sequential();
    auto out = platform::File::open(part, platform::File::Mode::CreateEmpty);
    if (!out) return fail(copy_failed(file.rel, out.error()));
    Sha256 digest;
    std::uint64_t done = 0;
    for (;;) {
        // A cancel or another worker's failure is seen between steps; the partial file is removed
        // and the worker reports a cancellation.
        if (sh.cancel->load() || sh.stop.load()) {
            (void)out->close();
            (void)platform::remove_file(part);
            return fail(CoreError::from_clone(CloneError::cancelled()));
        }
        // The bytes move inside the kernel; the digest is then taken from
        // what the target file now holds (still in the page cache), so the
        // verify cache vouches for exactly the bytes written.
        auto n = out->copy_from(*in, kCopyStepBytes);
        if (!n) return fail(copy_failed(file.rel, n.error()));
        if (*n == 0) break;
        // Reads back the range just copied in buffer-sized pieces: an 8 MiB step with a 256 KiB
        // buffer takes 32 reads. A read of zero before the range ends means fewer bytes than were
        // copied and is turned into EIO.
        for (std::uint64_t off = done; off < done + *n;) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), done + *n - off));
            auto got = out->read_at(buf.data(), want, off);
            if (!got) return fail(copy_failed(file.rel, got.error()));
            if (*got == 0) return fail(copy_failed(file.rel, CoreError::io_errno(EIO)));
            digest.update(buf.data(), *got);
            off += *got;
        }
        out->start_writeback(done, *n);
        done += *n;
        st.copied += *n;
        st.written += *n;
        report(st, file.rel, false);
    }
    // The source's last write time is put on the copy so already_copied accepts it when an
    // interrupted copy is resumed.
    if (auto r = out->set_mtime_ns(file.modified); !r) return fail(copy_failed(file.rel, r.error()));
    if (auto r = out->close(); !r) return fail(copy_failed(file.rel, r.error()));
    // The partial file's size and time are taken before the rename, so the cache later takes the
    // digest only while the file still shows them.
    auto written = platform::stat_nofollow(part);
    if (platform::stat_nofollow(dst)) (void)platform::remove_file(dst);
    if (auto r = platform::rename_over(part, dst); !r) return fail(copy_failed(file.rel, r.error()));
    st.files_done += 1;
    // When that stat failed the file still counts as done, but its digest is dropped.
    if (written) {
        std::lock_guard lock(st.digest_mutex);
        st.digests.push_back({file.rel, digest.hex(), *written});
    }
    report(st, file.rel, false);
    return {};
}

void copy_worker(Shared& sh) {
    // One read-back buffer per worker, reused for every file it copies.
    std::vector<char> buf(kHashReadBytes);
    for (;;) {
        if (sh.stop.load()) return;
        // The atomic increment hands each list position to exactly one worker; positions past the
        // end end the worker.
        const std::size_t i = sh.next.fetch_add(1);
        if (i >= sh.order->size()) return;
        // The first failure is recorded and ends this worker; the stop flag it sets ends the
        // others.
        if (auto r = copy_one_file(sh, *(*sh.order)[i], buf); !r) {
            sh.record(std::move(r.error()));
            return;
        }
    }
}

} // namespace

bool skip_in_copy(std::string_view rel) {
    // Lowercased, so the rules hold for any case; the top rules cover whole subtrees, the rest
    // look at the last name only.
    const std::string l = lower_unicode(rel);
    if (top_rule(l, "marrowgategame/saved/logs") || top_rule(l, "marrowgategame/saved/crashes") ||
        top_rule(l, ".quillane"))
        return true;
    const auto cut = l.rfind('/');
    const std::string_view last = cut == std::string::npos ? std::string_view(l) : std::string_view(l).substr(cut + 1);
    return ends_with(last, ".log") || ends_with(last, ".tmp") || last == ".quillane-copying" ||
           last == ".quillane-managed" || ends_with(last, ".quillane-part");
}

Result<CopyScan> scan_copy_source(const fs::path& source, bool source_is_drive_root) {
    CopyScan scan;
    // Depth-first walk; the order it finds entries in is undone by the sorts at the end.
    std::vector<std::pair<fs::path, std::string>> stack{{long_path(source), std::string()}};
    while (!stack.empty()) {
        auto [dir, dir_rel] = std::move(stack.back());
        stack.pop_back();
        auto entries = platform::list_dir(dir);
        if (!entries) return fail(std::move(entries.error()));
        for (auto& e : *entries) {
            // Any entry that could not be inspected fails the whole scan rather than being dropped
            // silently.
            if (e.stat_errno != 0) return fail(CoreError::io_errno(e.stat_errno));
            std::string rel = dir_rel.empty() ? e.name : dir_rel + "/" + e.name;
            if (skip_in_copy(rel)) continue;
            const bool is_dir = e.info.kind == platform::EntryKind::Dir;
            // Links are never followed; devices, pipes and sockets are no game files.
            if (!is_dir && e.info.kind != platform::EntryKind::File) continue;
            // The drive-root filter applies only at the top level: below an accepted folder
            // everything that passes the skip rules is taken.
            if (source_is_drive_root && dir_rel.empty() && !game_entry_at_root(e.name, is_dir)) continue;
            if (is_dir) {
                scan.dirs.push_back(rel);
                stack.emplace_back(dir / e.name, std::move(rel));
            } else {
                scan.total_bytes += e.info.size;
                scan.files.push_back({std::move(rel), e.info.size, e.info.mtime_ns});
            }
        }
    }
    // Sorted by byte order of rel so the result does not depend on the order the system lists
    // entries in.
    std::sort(scan.files.begin(), scan.files.end(),
              [](const ScannedFile& a, const ScannedFile& b) { return a.rel < b.rel; });
    std::sort(scan.dirs.begin(), scan.dirs.end());
    return scan;
}

bool already_copied(const GameFolder& target, const ScannedFile& file) {
    auto info = platform::stat_nofollow(target.join(file.rel));
    // A link, folder or missing entry at the target never counts as copied.
    if (!info || info->kind != platform::EntryKind::File || info->size != file.size) return false;
    const std::int64_t diff = info->mtime_ns - file.modified;
    // Example: a difference of 1,500,000,000 ns is accepted, 2,500,000,000 ns is not.
    return diff <= 2'000'000'000LL && diff >= -2'000'000'000LL;
}

Result<CopyJobPlan> plan_copy(const fs::path& source, const GameFolder& target, const CopyOptions& options) {
    if (!holds_game(source)) return fail(CoreError::from_clone(CloneError::source_invalid(source.string())));
    auto state = check_copy_target(source, target);
    if (!state) return fail(CoreError::from_clone(std::move(state.error())));
    auto scan = scan_copy_source(source, is_drive_root(source));
    if (!scan) return fail(std::move(scan.error()));
    CopyJobPlan plan;
    plan.state = *state;
    // A managed target leaves need_bytes at zero, so the space check never fails for it; otherwise
    // need is the bytes not yet in place plus the margin.
    if (plan.state != TargetState::Managed) {
        std::uint64_t need = 0;
        for (const auto& f : scan->files)
            if (!already_copied(target, f)) need += f.size;
        plan.need_bytes = need + options.margin_bytes;
    }
    // A present override replaces the query; with no free figure at all the space check is
    // skipped.
    plan.free_bytes = options.free_override ? options.free_override : platform::free_bytes(target.path());
    // A running game is checked first, so at most one problem is reported and it takes precedence
    // over lack of space.
    if (!options.skip_running_check && is_game_running(options.game_exe)) {
        plan.problem = CloneError::game_running();
    } else if (plan.free_bytes && *plan.free_bytes < plan.need_bytes) {
        plan.problem = CloneError::no_space(plan.need_bytes, *plan.free_bytes);
    }
    plan.scan = std::move(*scan);
    return plan;
}

Result<std::pair<CopyScan, TargetState>> prepare_copy(const fs::path& source, const GameFolder& target,
                                                      const CopyOptions& options) {
    auto plan = plan_copy(source, target, options);
    if (!plan) return fail(std::move(plan.error()));
    if (plan->problem) return fail(CoreError::from_clone(std::move(*plan->problem)));
    return std::pair{std::move(plan->scan), plan->state};
}

Result<std::string> copy_marker_json(const fs::path& source, std::uint64_t started_at) {
    // A path that is not valid UTF-8 cannot be written as JSON text and fails here, before the
    // marker is written.
    if (!is_valid_utf8(source.native())) return fail(CoreError::json("path contains invalid UTF-8 characters"));
    json::OValue v = json::OValue::object();
    v["source"] = source.native();
    v["started_at"] = started_at;
    return json::dump_checked(v, 2);
}

Result<ManagedInfo> copy_game(const fs::path& source, const GameFolder& target, const CopyOptions& options,
                              const CopyProgressFn& progress, const std::atomic<bool>& cancel) {
    auto prepared = prepare_copy(source, target, options);
    if (!prepared) return fail(std::move(prepared.error()));
    auto& [scan, state] = *prepared;
    // A managed target whose info reads back returns without copying; if the info cannot be read,
    // the copy goes ahead.
    if (state == TargetState::Managed)
        if (auto info = read_managed_info(target.path())) return std::move(*info);

    if (auto r = platform::make_dirs(target.path()); !r) return fail(std::move(r.error()));
    log_line(fmt::format("copy start: {} -> {} files={} total={}MB state={}", source.string(), target.text(),
                         scan.files.size(), scan.total_bytes / 1'000'000, target_state_name(state)));
    const auto started = Clock::now();
    std::error_code ec;
    // The canonical source is recorded when it can be found; otherwise the path as given.
    fs::path canon_source = fs::canonical(source, ec);
    if (ec) canon_source = source;

    auto marker = copy_marker_json(canon_source, platform::unix_seconds());
    if (!marker) return fail(std::move(marker.error()));
    // The copying marker goes down and the managed marker is removed before any file is touched,
    // so an interrupted copy is never taken as complete.
    if (auto w = write_file_atomic(target.join(COPYING_MARKER), *marker); !w) return fail(std::move(w.error()));
    (void)platform::remove_file(target.join(MANAGED_MARKER));

    for (const auto& d : scan.dirs)
        if (auto r = platform::make_dirs(target.join(d)); !r) return fail(copy_failed(d, r.error()));

    ProgressState st;
    st.callback = &progress;
    st.total = scan.total_bytes;
    st.files_total = scan.files.size();
    st.started = Clock::now();
    st.interval = options.progress_interval;
    // last_report is dated more than one interval back so the first unforced report after the
    // start is not held back.
    st.last_report = st.started - std::chrono::seconds(1) - st.interval;
    report(st, std::nullopt, true);

    std::vector<const ScannedFile*> order;
    order.reserve(scan.files.size());
    for (const auto& f : scan.files)
        order.push_back(&f);
    // Largest first so the big files start early instead of finishing last on one thread; stable,
    // so equal sizes keep their rel order.
    std::stable_sort(order.begin(), order.end(),
                     [](const ScannedFile* a, const ScannedFile* b) { return a->size > b->size; });

    Shared sh;
    sh.source = &source;
    sh.target = &target;
    sh.order = &order;
    sh.progress = &st;
    sh.cancel = &cancel;
    // A thread the system refuses leaves its share to the others.
    const auto threads = fan_out(options.workers, [&sh] { copy_worker(sh); });
    if (threads.started < threads.asked)
        log_line(fmt::format("copy threads: {} of {} started", threads.started, threads.asked));

    // A recorded error is returned before the cancel flag is looked at, so a real failure is
    // reported over a cancellation.
    if (sh.first_error) {
        log_line(fmt::format("copy error: {}", sh.first_error->display()));
        return fail(std::move(*sh.first_error));
    }
    if (cancel.load()) {
        log_line("copy cancelled by user");
        return fail(CoreError::from_clone(CloneError::cancelled()));
    }
    log_line(fmt::format("copy files done in {:.0f}s", std::chrono::duration<double>(Clock::now() - started).count()));

    // Counts what the target holds for every scanned file; any difference in file count or total
    // bytes fails verification.
    std::uint64_t found_files = 0, found_bytes = 0;
    for (const auto& f : scan.files) {
        auto info = platform::stat_nofollow(target.join(f.rel));
        if (!info || info->kind != platform::EntryKind::File) continue;
        ++found_files;
        found_bytes += info->size;
    }
    if (found_files != scan.files.size() || found_bytes != scan.total_bytes)
        return fail(CoreError::from_clone(
            CloneError::verify_failed(scan.files.size(), scan.total_bytes, found_files, found_bytes)));

    ManagedInfo info;
    info.source = canon_source;
    info.completed_at = platform::unix_seconds();
    info.launcher_version = std::string(kManagedLauncherVersion);
    info.files = found_files;
    info.bytes = found_bytes;

    VerifyCache cache = load_verify_cache(target.path());
    for (const auto& d : st.digests) {
        // A digest is taken only while the file still shows the size and time it had when hashed,
        // so a file changed since is not vouched for.
        auto now = platform::stat_nofollow(target.join(d.rel));
        if (now && now->kind == platform::EntryKind::File && now->size == d.written.size &&
            now->mtime_ns == d.written.mtime_ns)
            update_cache_entry(cache, target.path(), d.rel, d.sha256);
    }
    (void)save_verify_cache(cache, target.path());

    // The marker says "complete": the files it vouches for reach the disk first.
    if (auto r = platform::sync_filesystem(target.path()); !r) return fail(std::move(r.error()));
    auto text = managed_info_to_json(info);
    if (!text) return fail(std::move(text.error()));
    // Written only after the sync, so the managed marker never outlives the files it describes on
    // disk.
    if (auto w = write_file_atomic(target.join(MANAGED_MARKER), *text); !w) return fail(std::move(w.error()));
    (void)platform::remove_file(target.join(COPYING_MARKER));
    // A final forced report so the last figures reach the callback whatever the throttle.
    report(st, std::nullopt, true);
    return info;
}

} // namespace bm

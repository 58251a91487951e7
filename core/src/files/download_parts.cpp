/*
 * Splits a file into fixed-size parts and keeps a resume record, `target.part.json`, beside the
 * part file `target.part`. The pool counts parts with part_count and loads a record through
 * trusted_or_fresh. It opens the part file with open_part_file and, after each fetched part, calls
 * commit_parts under the file's mutex. close_commits ends the saves before the file is finished.
 * stored_part_bytes reads the same record to tell how many bytes a resume would keep.
 */
#include "files/download_parts.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <utility>

#include "base/unicode.hpp"
#include "platform/fs.hpp"

namespace bm {

namespace {

namespace fs = std::filesystem;

// Byte count of part `i`, counting both ends of its inclusive range: size 10, chunk 4, i 2 gives 9
// - 8 + 1 = 2.
std::uint64_t part_len(std::uint64_t i, std::uint64_t size, std::uint64_t chunk) {
    const auto r = part_range(i, size, chunk);
    return r.end - r.start + 1;
}

} // namespace

Result<std::uint64_t> part_count(const FileEntry& e, std::uint64_t chunk) {
    chunk = std::max<std::uint64_t>(chunk, 1);
    // Rounds up, so a short last part still counts: size 10, chunk 4 gives 2 + 1 = 3 parts. Size 0
    // gives no parts.
    const std::uint64_t n = e.size / chunk + (e.size % chunk != 0 ? 1 : 0);
    if (e.size > static_cast<std::uint64_t>(INT64_MAX) || n > kMaxPartsPerFile)
        return fail(CoreError::invalid_manifest(fmt::format("size {} out of range for {}", e.size, e.path)));
    return n;
}

// Inclusive range; `i` must be below the part count, or `start` passes `size` and the subtraction
// wraps.
PartRange part_range(std::uint64_t i, std::uint64_t size, std::uint64_t chunk) {
    const std::uint64_t start = i * chunk;
    return {start, std::min(start + chunk, size) - 1};
}

PartState trusted_or_fresh(const fs::path& record, const fs::path& part, const FileEntry& e, std::uint64_t chunk,
                           std::uint64_t n) {
    // A fresh state marks every part missing, so every mismatch or read failure below means a full
    // download.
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
    // Each stored part is summed by its own length, so a short last part is not counted as a whole
    // chunk.
    for (std::size_t i = 0; i < st.done.size(); ++i)
        if (st.done[i]) sum += part_len(i, st.size, st.chunk_size);
    return sum;
}

bool any_done(const PartState& st) { return std::find(st.done.begin(), st.done.end(), true) != st.done.end(); }

Result<std::shared_ptr<platform::File>> open_part_file(const fs::path& part, bool chunked, bool keep,
                                                       std::uint64_t size) {
    auto f = platform::File::open(part, platform::File::Mode::ReadWriteCreate);
    if (!f) return fail(std::move(f.error()));
    // Without `keep`, old bytes are dropped. A chunked file is then grown back to full size, so
    // parts can be written at their offsets in any order.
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

Status commit_parts(std::unique_lock<std::mutex>& lock, PartCommits& c, PartState& state, const fs::path& record,
                    platform::File& file) {
    if (c.busy || c.closed) return {};
    c.busy = true;
    Status ok;
    while (ok && !c.fetched.empty()) {
        // Takes the batch out, so parts fetched while the lock is let go gather in an empty list
        // that the next loop turn picks up.
        const std::vector<std::uint64_t> batch = std::exchange(c.fetched, {});
        lock.unlock();
        ok = file.sync_data();
        lock.lock();
        if (!ok) break;
        // Parts are marked done only after their sync succeeded.
        for (const auto i : batch)
            state.done[static_cast<std::size_t>(i)] = true;
        // The copy lets the save run unlocked while other threads change `state`.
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

void close_commits(std::unique_lock<std::mutex>& lock, PartCommits& c) {
    c.idle.wait(lock, [&] { return !c.busy; });
    c.closed = true;
}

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
    // Uses the record's own chunk size, so a record is judged by the split it was written with; a
    // zero size or any failure counts as nothing stored.
    if (!st || st->chunk_size == 0) return 0;
    auto n = part_count(e, st->chunk_size);
    if (!n) return 0;
    return done_bytes(trusted_or_fresh(record, part, e, st->chunk_size, *n));
}

Status save_part_state(const PartState& state, const fs::path& record_path) {
    auto text = part_state_to_json(state);
    if (!text) return fail(std::move(text.error()));
    // The record is written through a temporary sibling, so an interrupted save leaves the old
    // record or the new one.
    return platform::write_file_atomic(record_path, platform::tmp_sibling(record_path), *text);
}

} // namespace bm

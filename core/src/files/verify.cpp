#include "files/verify.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>

#include <openssl/evp.h>

#include "base/fan_out.hpp"
#include "base/unicode.hpp"
#include "platform/file.hpp"
#include "platform/fs.hpp"
#include "platform/tree.hpp"

namespace bm {

namespace {

std::string to_hex(const unsigned char* d, unsigned n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(static_cast<std::size_t>(n) * 2, '0');
    for (unsigned i = 0; i < n; ++i) {
        out[2 * i] = kDigits[d[i] >> 4];
        out[2 * i + 1] = kDigits[d[i] & 15];
    }
    return out;
}

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

Result<std::string> hash_file(const std::filesystem::path& p, const std::atomic<bool>* cancel) {
    auto file = platform::File::open(p, platform::File::Mode::Read);
    if (!file) return fail(std::move(file.error()));
    file->advise_sequential();
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return fail(CoreError::io("SHA-256 is not available"));
    std::unique_ptr<char[]> buf(new char[kHashBufferBytes]);
    for (;;) {
        if (cancel && cancel->load(std::memory_order_relaxed)) return fail(CoreError::cancelled());
        auto n = file->read(buf.get(), kHashBufferBytes);
        if (!n) return fail(std::move(n.error()));
        if (*n == 0) break;
        EVP_DigestUpdate(ctx.get(), buf.get(), *n);
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    return to_hex(md, len);
}

} // namespace

std::string FileIssue::text() const {
    switch (kind) {
    case Kind::Missing: return "Missing";
    case Kind::SizeMismatch: return fmt::format("SizeMismatch {{ expected: {}, actual: {} }}", expected, actual);
    case Kind::HashMismatch: return "HashMismatch";
    }
    return "Missing";
}

std::filesystem::path verify_cache_path(const std::filesystem::path& game_dir) {
    return game_dir / ".quillane" / "verify-cache.json";
}

Status make_own_dirs(const std::filesystem::path& game_dir, const std::filesystem::path& rel) {
    std::filesystem::path cur = game_dir;
    for (const auto& part : rel) {
        if (part.empty() || part == "." || part == ".." || part.has_root_path()) break; // refused below
        cur /= part;
        auto info = platform::stat_nofollow(cur);
        if (info && info->kind == platform::EntryKind::Symlink)
            if (auto gone = platform::remove_file(cur); !gone) return gone;
    }
    return platform::make_dirs_beneath(game_dir, rel);
}

VerifyCache load_verify_cache(const std::filesystem::path& game_dir) {
    auto text = platform::read_file(verify_cache_path(game_dir));
    if (!text) return {};
    auto cache = parse_verify_cache(*text);
    if (!cache) return {};
    return std::move(*cache);
}

namespace {

bool same_entry(const CacheEntry& a, const CacheEntry& b) {
    return a.size == b.size && a.mtime_ns == b.mtime_ns && a.sha256 == b.sha256;
}

// Up to this many newly vouched-for files are flushed one by one; beyond
// it one flush of the whole filesystem costs less than that many.
constexpr std::size_t kFlushEachUpTo = 64;

} // namespace

Status save_verify_cache(const VerifyCache& cache, const std::filesystem::path& game_dir) {
    const auto target = verify_cache_path(game_dir);
    if (auto ok = make_own_dirs(game_dir, target.parent_path().filename()); !ok) return ok;
    auto text = verify_cache_to_json(cache);
    if (!text) return fail(CoreError::io(text.error().display()));
    // The entries the cache on disk does not vouch for yet.
    const VerifyCache saved = load_verify_cache(game_dir);
    std::vector<std::string_view> fresh;
    for (const auto& [path, entry] : cache.files) {
        const auto it = saved.files.find(path);
        if (it == saved.files.end() || !same_entry(it->second, entry)) fresh.push_back(path);
    }
    // A new entry may vouch for a file renamed into place without an
    // fdatasync of its own (by this process or one that died before its
    // save). Its bytes reach the disk first, so that after a system crash
    // the cache never names a file whose bytes were lost. Only those files
    // are flushed: a flush of the whole filesystem would wait for every
    // other program's writes too.
    if (fresh.size() > kFlushEachUpTo) {
        if (auto ok = platform::sync_filesystem(game_dir); !ok) return ok;
    } else {
        for (const auto path : fresh) {
            auto file = safe_join(game_dir, path);
            if (!file) continue;
            // Gone or replaced since it was hashed: the entry no longer
            // matches what is there, so it vouches for nothing.
            auto attrs = platform::file_attrs_nofollow(*file);
            if (!attrs || !attrs->regular) continue;
            if (auto ok = platform::sync_file_data(*file); !ok) return ok;
        }
    }
    // Written beside and renamed over the old file in one step, so a crash
    // never leaves the folder without a cache or with half of one.
    return platform::write_file_atomic(target, platform::tmp_sibling(target), *text);
}

void update_cache_entry(VerifyCache& cache, const std::filesystem::path& game_dir, std::string_view rel_path,
                        std::string_view sha256) {
    auto path = safe_join(game_dir, rel_path);
    if (!path) return;
    auto attrs = platform::file_attrs_nofollow(*path);
    if (!attrs || !attrs->regular) return;
    cache.files.insert_or_assign(std::string(rel_path),
                                 CacheEntry{attrs->size, attrs->mtime_ns, to_lower_ascii(sha256)});
}

bool cache_entry_matches(const VerifyCache& cache, std::string_view rel_path, const platform::FileAttrs& attrs,
                         std::string_view sha256) {
    if (cache.files.empty()) return false;
    auto it = cache.files.find(std::string(rel_path));
    if (it == cache.files.end()) return false;
    const CacheEntry& e = it->second;
    return e.size == attrs.size && e.mtime_ns == attrs.mtime_ns && equals_ignore_ascii_case(e.sha256, sha256);
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    return to_hex(md, len);
}

Result<std::string> sha256_file(const std::filesystem::path& p) { return hash_file(p, nullptr); }

Result<std::string> sha256_file_cancellable(const std::filesystem::path& p, const std::atomic<bool>& cancel) {
    return hash_file(p, &cancel);
}

Result<CheckOutcome> check_files(const std::filesystem::path& game_dir, const Manifest& manifest, VerifyCache& cache,
                                 bool full, unsigned workers, const CheckProgressFn& progress,
                                 const std::atomic<bool>& cancel) {
    const std::uint64_t total = manifest.files.size();
    std::atomic<std::size_t> next{0};
    std::atomic<std::uint64_t> checked_files{0}, checked_bytes{0}, hashed_bytes{0};
    std::mutex issues_mu, entries_mu, error_mu;
    std::vector<std::pair<std::string, FileIssue>> issues;
    std::vector<std::pair<std::string, CacheEntry>> new_entries;
    std::optional<CoreError> error;

    auto record_error = [&](CoreError e) {
        std::lock_guard lock(error_mu);
        error = std::move(e);
    };

    auto work = [&] {
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= manifest.files.size() || cancel.load(std::memory_order_relaxed)) return;
            const FileEntry& f = manifest.files[i];
            auto path = safe_join(game_dir, f.path);
            if (!path) return record_error(std::move(path.error()));
            std::optional<FileIssue> issue;
            // A game file is a plain file: a link at its name is not one,
            // and gets replaced by the download like a missing file.
            auto attrs = platform::file_attrs_nofollow(*path);
            if (!attrs || !attrs->regular) {
                issue = FileIssue{FileIssue::Kind::Missing};
            } else if (attrs->size != f.size) {
                issue = FileIssue{FileIssue::Kind::SizeMismatch, f.size, attrs->size};
            } else if (full || !cache_entry_matches(cache, f.path, *attrs, f.sha256)) {
                auto hash = sha256_file_cancellable(*path, cancel);
                if (hash) {
                    hashed_bytes.fetch_add(attrs->size);
                    {
                        std::lock_guard lock(entries_mu);
                        new_entries.emplace_back(f.path, CacheEntry{attrs->size, attrs->mtime_ns, *hash});
                    }
                    if (!equals_ignore_ascii_case(*hash, f.sha256)) issue = FileIssue{FileIssue::Kind::HashMismatch};
                } else if (!hash.error().is(CoreError::Kind::Cancelled)) {
                    return record_error(std::move(hash.error()));
                }
                // A hash stopped by the cancel says nothing about the file:
                // no issue, but it is counted and reported as checked.
            }
            if (issue) {
                std::lock_guard lock(issues_mu);
                issues.emplace_back(f.path, *issue);
            }
            const auto bytes = checked_bytes.fetch_add(f.size) + f.size;
            const auto files = checked_files.fetch_add(1) + 1;
            if (progress) progress(files, total, hashed_bytes.load(), bytes);
        }
    };

    fan_out(workers, work);

    for (auto& [path, entry] : new_entries)
        cache.files.insert_or_assign(std::move(path), std::move(entry));
    std::unordered_set<std::string_view> listed;
    listed.reserve(manifest.files.size());
    for (const auto& f : manifest.files)
        listed.insert(f.path);
    std::erase_if(cache.files, [&](const auto& kv) { return !listed.contains(kv.first); });

    if (error) return fail(std::move(*error));
    if (cancel.load()) return fail(CoreError::cancelled());
    std::stable_sort(issues.begin(), issues.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return CheckOutcome{std::move(issues), total, hashed_bytes.load()};
}

} // namespace bm

/*
 * Loads and saves the previous fingerprint snapshot as two copies, a file in the data folder and a
 * text value under the current user's registry hive. Each copy is read with a size cap, parsed as
 * JSON, and checked to be a Prev record with format version 1 and a non-empty snapshot. A copy
 * that exists but fails any check is noted in the load's ignored list; a missing copy is not
 * noted. Loading takes the copy with the larger `at`; saving encodes once, then writes both copies
 * under one process-wide mutex and returns one error text per copy that failed.
 */
#include "fingerprint/prev_store.hpp"

#include <mutex>

#include <fmt/format.h>

#include "fingerprint/collect.hpp"
#include "platform/file.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/registry.hpp"

namespace bm {

namespace {

// A stored snapshot is a few kilobytes; anything far larger is not one, and
// is not read into memory.
constexpr std::uint64_t kMaxCopyBytes = 1 << 20;

// A registry read failing with this code means the value does not exist, which counts as no copy
// rather than as a fault to note.
constexpr std::uint32_t kRegistryNotFound = 2;

// Held for the whole write of both copies, so one save's file and registry writes finish before
// another save starts.
std::mutex g_save_mutex;

// The record reader's fault as its kind and position: its message may quote
// the member's value, and these texts reach the log.
std::string record_fault(const CoreError& error) {
    const std::string& text = error.text;
    // Keeps the kind before the first colon and the position from the last " at /": a hypothetical
    // "type error: \"abc\" at /v" becomes "type error at /v". A colon after the position is
    // ignored, and text without a position gives a fixed phrase.
    const auto at = text.rfind(" at /");
    if (at == std::string::npos) return "not a snapshot record";
    const auto colon = text.find(':');
    const std::string kind = text.substr(0, colon < at ? colon : at);
    return kind + text.substr(at);
}

// A copy's text as a valid snapshot, or why it is none.
std::expected<Prev, std::string> parse_copy(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return std::unexpected(json_fault(value.error()));
    auto prev = json::from_value<Prev>(*value);
    if (!prev) return std::unexpected(record_fault(prev.error()));
    // A well-formed record of any other version is refused, so a later format is never read as
    // this one.
    if (prev->v != 1) return std::unexpected(fmt::format("format version {}", prev->v));
    if (prev->snap.empty()) return std::unexpected(std::string("empty snapshot"));
    return std::move(*prev);
}

std::expected<std::optional<Prev>, std::string> file_copy(const std::filesystem::path& path) {
    auto text = platform::read_state_file(path, kMaxCopyBytes);
    if (!text) return std::unexpected(text.error().text);
    // An absent file is no copy, not a failure; only read errors and bad text are reported.
    if (!*text) return std::nullopt;
    return parse_copy(**text);
}

std::expected<std::optional<Prev>, std::string> registry_copy() {
    using platform::RegistryType;
    auto value = platform::registry_read(platform::RegistryHive::CurrentUser, kPrevRegistryKey, kPrevRegistryValue);
    if (!value) {
        if (value.error().code == kRegistryNotFound) return std::nullopt;
        return std::unexpected(value.error().text);
    }
    // Only the three string types are accepted; binary or numeric data is refused before any
    // conversion.
    if (value->type != RegistryType::sz && value->type != RegistryType::expand_sz &&
        value->type != RegistryType::multi_sz)
        return std::unexpected(fmt::format("value of type {}, not text", static_cast<std::uint32_t>(value->type)));
    // The raw value is capped like the file, before it is turned into UTF-8.
    if (value->data.size() > kMaxCopyBytes)
        return std::unexpected(fmt::format("too large ({} bytes)", value->data.size()));
    return parse_copy(platform::registry_text_utf8(value->data));
}

// Keeps a copy that is there, or notes why the one found is not taken.
std::optional<Prev> take(std::expected<std::optional<Prev>, std::string> copy, std::string_view source,
                         std::vector<std::string>& ignored) {
    // A copy that is absent passes through as nullopt without a note.
    if (copy) return std::move(*copy);
    ignored.push_back(fmt::format("{}: {}", source, copy.error()));
    return std::nullopt;
}

} // namespace

PrevStore prev_store_new(const std::filesystem::path& data_dir) { return PrevStore{data_dir / "fp-prev.json", true}; }

LoadedPrev load_prev_noting(const PrevStore& store) {
    LoadedPrev out;
    auto file = take(file_copy(store.path), "file", out.ignored);
    std::optional<Prev> registry;
    if (store.use_registry) registry = take(registry_copy(), "registry", out.ignored);
    // A tie on `at` keeps the file: registry 100 and file 100 gives the file. With only one valid
    // copy that one is taken.
    if (file && registry)
        out.prev = registry->at > file->at ? std::move(registry) : std::move(file);
    else
        out.prev = file ? std::move(file) : std::move(registry);
    return out;
}

std::optional<Prev> load_prev(const PrevStore& store) { return load_prev_noting(store).prev; }

std::vector<std::string> save_prev(const PrevStore& store, const Prev& prev) {
    auto text = json::dump_checked(json::to_value(prev));
    // Encoding happens once, outside the lock; if it fails nothing is written.
    if (!text) return {"encode: " + text.error().text};

    std::lock_guard lock(g_save_mutex);
    std::vector<std::string> errors;
    const std::filesystem::path dir = store.path.parent_path();
    if (!dir.empty()) platform::ensure_private_dir(dir);
    // The registry is still written when the file write fails, so one copy may survive; an empty
    // result means both writes succeeded.
    if (auto ok = platform::write_file_atomic(store.path, platform::tmp_sibling(store.path), *text); !ok)
        errors.push_back("file: " + ok.error().text);
    if (store.use_registry)
        if (auto ok = platform::registry_write(kPrevRegistryKey, kPrevRegistryValue, platform::registry_text(*text));
            !ok)
            errors.push_back("registry: " + ok.error().text);
    return errors;
}

} // namespace bm

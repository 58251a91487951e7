/*
 * Runs both native fingerprint collectors under one process-wide lock and turns their
 * NUL-terminated buffers into checked JSON. Collector 1 must succeed and yield two JSON objects; a
 * failing or malformed collector 2 only sets fp2_error on an otherwise good result.
 * FingerprintCollection::start runs one such collection on a background thread into a shared
 * write-once cache, and get polls that cache until it is ready or the timeout passes. Before fp2
 * is kept, shape checks bound its size, depth, member counts, key characters and string contents.
 */
#include "fingerprint/collect.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "fp_abi.h"
#include "platform/clock.hpp"
#include "services/background.hpp"

namespace bm {

namespace {

// Buffer sizes handed to the collectors; kFp2Size is also the bound a returned fp2 length must
// stay below. Depth counts from 0 at the root, so containers at depths 0 to 3 pass fp2_shape_ok.
constexpr std::size_t kValuesSize = 8192;
constexpr std::size_t kReasonsSize = 4096;
constexpr std::uint32_t kFp2Size = 16384;
constexpr std::size_t kFp2MaxCompact = 8192;
constexpr int kFp2MaxDepth = 3;
constexpr std::size_t kFp2MaxMembers = 64;

// Whole collections are serialised: collector 2 works in one static record.
std::mutex g_collection_mutex;

// Fills each empty collector with a call into the native entry point, so a test can replace either
// one alone; the native fp2 call passes nullptr and 0 for its last two arguments.
FingerprintCollectors with_native(FingerprintCollectors c) {
    if (!c.collect1)
        c.collect1 = [](char* v, std::size_t vs, char* r, std::size_t rs) { return brmr_fp_collect(v, vs, r, rs); };
    if (!c.collect2) c.collect2 = [](char* j, std::uint32_t cap) { return brmr_fp2_collect(j, cap, nullptr, 0); };
    return c;
}

// Accepts 1 to 64 code points of valid UTF-8 with no C0 control, DEL or C1 control; a
// 65-code-point string fails on the 65th, and an empty one fails at the end.
bool string_shape_ok(const std::string& s) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size();) {
        auto cp = decode_utf8(s, i);
        if (!cp || *cp < 0x20 || (*cp >= 0x7F && *cp <= 0x9F)) return false;
        if (++count > 64) return false;
    }
    return count >= 1;
}

// Tests bytes, not code points, so any non-ASCII byte in a key fails.
bool key_shape_ok(const std::string& key) {
    if (key.empty() || key.size() > 32) return false;
    for (char c : key) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

} // namespace

// The reader's message names the position and the kind of fault; the part
// that quotes the input is cut, since these texts reach logs and reports.
std::string json_fault(const CoreError& error) {
    std::string text = error.text;
    // Cuts from the first "; last read" to the end; a text without that marker is returned whole.
    if (auto cut = text.find("; last read"); cut != std::string::npos) text.erase(cut);
    return text;
}

// ready is stored with release only after outcome is written, and get reads outcome only after an
// acquire load sees ready, so outcome is never read while being written.
struct FingerprintCollection::Cache {
    std::once_flag started;
    std::atomic<bool> ready{false};
    // This initial error is never returned: get hands out outcome only once ready is set.
    FingerprintOutcome outcome = std::unexpected(std::string());
};

FingerprintCollection::FingerprintCollection(FingerprintCollectors collectors)
    : collectors_(std::move(collectors)), cache_(std::make_shared<Cache>()) {}

void FingerprintCollection::start() {
    // call_once lets repeated or concurrent start calls launch at most one thread; the thread
    // holds its own shared pointer to the cache and a copy of the collectors, so it never touches
    // this object.
    std::call_once(cache_->started, [this] {
        // A counted thread: one still hashing inside OpenSSL when the process
        // exits would crash in its exit-time cleanup.
        auto started = start_background("fingerprint collection", [c = cache_, collectors = collectors_] {
            c->outcome = collect_fingerprint(collectors);
            c->ready.store(true, std::memory_order_release);
        });
        if (!started) {
            // Without a thread the readers would only ever time out; an error
            // outcome tells them why at once.
            cache_->outcome = std::unexpected(std::string("collect thread not started"));
            cache_->ready.store(true, std::memory_order_release);
        }
    });
}

// Polls every 20 ms; with a zero or negative timeout it returns the error at once unless already
// ready. The text begins "not ready", which fp_error_code maps to "timeout".
FingerprintOutcome FingerprintCollection::get(std::chrono::nanoseconds timeout) {
    start();
    const Cache& c = *cache_;
    auto t0 = std::chrono::steady_clock::now();
    while (!c.ready.load(std::memory_order_acquire)) {
        if (std::chrono::steady_clock::now() - t0 >= timeout)
            return std::unexpected(fmt::format("not ready after {} ms", platform::whole_ms(timeout)));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return c.outcome;
}

FingerprintOutcome collect_fingerprint(const FingerprintCollectors& collectors) {
    // The lock spans both collector calls and all parsing, so a fresh collection and the
    // background one run one after the other.
    std::lock_guard lock(g_collection_mutex);
    auto t0 = std::chrono::steady_clock::now();
    const FingerprintCollectors c = with_native(collectors);

    std::string values_text;
    std::string reasons_text;
    {
        std::vector<char> values(kValuesSize, '\0');
        std::vector<char> reasons(kReasonsSize, '\0');
        // Any return other than 1 is reported as buffers too small.
        if (c.collect1(values.data(), values.size(), reasons.data(), reasons.size()) != 1)
            return std::unexpected(std::string("brmr_fp_collect: buffer too small"));
        // The buffers start all NUL, so a collector that writes nothing yields an empty text; one
        // that fills a buffer without a NUL is rejected.
        auto v = read_c_string(values.data(), values.size());
        if (!v) return std::unexpected(v.error());
        auto r = read_c_string(reasons.data(), reasons.size());
        if (!r) return std::unexpected(r.error());
        values_text = std::move(*v);
        reasons_text = std::move(*r);
    }
    // elapsed covers only collector 1 and reading its texts, not collector 2.
    auto elapsed = platform::ms_since(t0);
    auto result = parse_items_errors(values_text, reasons_text, elapsed);
    if (!result) return result;

    std::vector<char> fp2(kFp2Size, '\0');
    std::uint32_t n = c.collect2(fp2.data(), kFp2Size);
    // n is taken as the text length; 0 and anything of kFp2Size or more count as failure, so at
    // most 16383 bytes are read.
    if (n == 0 || n >= kFp2Size) {
        result->fp2_error = "brmr_fp2_collect failed";
    } else if (std::string_view text(fp2.data(), n); !is_valid_utf8(text)) {
        result->fp2_error = "fp2 not utf-8";
    } else if (auto parsed = parse_fp2(text)) {
        result->fp2 = std::move(*parsed);
    } else {
        result->fp2_error = std::move(parsed.error());
    }
    return result;
}

// Takes the text up to the first NUL within capacity: a buffer holding "ab\0..." gives "ab".
std::expected<std::string, std::string> read_c_string(const char* buffer, std::size_t capacity) {
    std::string_view all(buffer, capacity);
    auto end = all.find('\0');
    if (end == std::string_view::npos) return std::unexpected(std::string("no NUL"));
    std::string_view text = all.substr(0, end);
    if (!is_valid_utf8(text)) return std::unexpected(std::string("not utf-8"));
    return std::string(text);
}

FingerprintOutcome parse_items_errors(std::string_view values_text, std::string_view reasons_text,
                                      std::uint64_t elapsed_ms) {
    auto items = json::parse(values_text);
    // The prefixes contain "json" or "objects", which fp_error_code later classifies as
    // bad_output.
    if (!items) return std::unexpected("items not json: " + json_fault(items.error()));
    auto errors = json::parse(reasons_text);
    if (!errors) return std::unexpected("errors not json: " + json_fault(errors.error()));
    if (!items->is_object() || !errors->is_object()) return std::unexpected(std::string("items/errors not objects"));
    FingerprintResult r;
    r.items = std::move(*items);
    r.errors = std::move(*errors);
    r.elapsed_ms = elapsed_ms;
    return r;
}

std::expected<json::Value, std::string> parse_fp2(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return std::unexpected("fp2 not json: " + json_fault(parsed.error()));
    if (!parsed->is_object()) return std::unexpected(std::string("fp2 not an object"));
    // Plain model texts: never used, never sent.
    parsed->erase("desc");
    if (compact_size(*parsed) > kFp2MaxCompact) return std::unexpected(std::string("fp2 too large"));
    if (!fp2_shape_ok(*parsed, 0)) return std::unexpected(std::string("fp2 bad shape"));
    return std::move(*parsed);
}

// Accepts booleans, unsigned integers up to 1000, shaped strings, and objects or arrays of at most
// 64 members; array elements must be scalars. Signed, float and null values fall to default and
// fail. In {"a":{"b":[1]}} the root is depth 0, "a" depth 1, the array depth 2, its element depth
// 3.
bool fp2_shape_ok(const json::Value& value, int depth) {
    switch (value.type()) {
    case json::Value::value_t::boolean: return true;
    case json::Value::value_t::number_unsigned:
        // Only a plain unsigned literal arrives here: "-0" is a signed integer,
        // "1.0" and "1e2" are floats.
        return value.get<std::uint64_t>() <= 1000;
    case json::Value::value_t::string: return string_shape_ok(value.get_ref<const std::string&>());
    case json::Value::value_t::object:
        if (depth > kFp2MaxDepth || value.size() > kFp2MaxMembers) return false;
        for (const auto& [key, member] : value.items())
            if (!key_shape_ok(key) || !fp2_shape_ok(member, depth + 1)) return false;
        return true;
    case json::Value::value_t::array:
        if (depth > kFp2MaxDepth || value.size() > kFp2MaxMembers) return false;
        for (const auto& element : value)
            if (element.is_array() || element.is_object() || !fp2_shape_ok(element, depth + 1)) return false;
        return true;
    default: return false;
    }
}

// The first match wins, in this order; "items not json: ..." gives "bad_output", and "collect
// thread not started" gives "collect_failed".
std::string fp_error_code(std::string_view text) {
    if (text.starts_with("unsupported")) return "unsupported";
    if (text.starts_with("not ready")) return "timeout";
    if (text.find("buffer") != std::string_view::npos) return "buffer";
    for (std::string_view word : {"json", "objects", "NUL", "utf-8"})
        if (text.find(word) != std::string_view::npos) return "bad_output";
    return "collect_failed";
}

// Exactly 32 lower-case hex characters; any upper-case letter fails.
bool is_hex32(std::string_view text) {
    if (text.size() != 32) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Only string or array items count; objects, numbers and null do not. This decides between a
// document and the "all_missing" code.
bool has_readable_item(const FingerprintResult& result) {
    if (!result.items.is_object()) return false;
    for (const auto& [name, value] : result.items.items())
        if (value.is_string() || value.is_array()) return true;
    return false;
}

std::size_t compact_size(const json::Value& value) { return json::dump(value).size(); }

} // namespace bm

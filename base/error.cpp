/*
 * Builds the program's two error values and the text they are shown with. Each CloneError and
 * CoreError comes from a static factory that sets the kind and only the fields that kind uses. A
 * CloneError takes its code and localized message from a table indexed by its kind, and writes
 * byte counts the way the page writes sizes. A CoreError of kind Clone hands its text to the
 * CloneError it holds. error_to_ui_string chooses, per kind, the one text a failed command shows
 * on the page.
 */
#include "base/error.hpp"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fmt/format.h>

namespace bm {

namespace {

// One row per CloneError::Kind, looked up by the enumerator's value, so the 13 rows must keep the
// enum's order. TargetContainsSource's row reuses the TARGET_NESTED code with its own message.
// Only the NoSpace and CopyFailed messages hold {} slots.
struct CloneText {
    std::string_view code;
    std::string_view message;
};

// Kept in variant order so the table reads beside the enum.
constexpr std::array<CloneText, 13> kCloneTexts{{
    {"GAME_RUNNING", "请先关闭游戏"},
    {"SOURCE_INVALID", "这个文件夹里没有游戏"},
    {"TARGET_NESTED", "不能放在游戏目录里面，请换一个位置"},
    {"TARGET_NESTED", "请换一个位置"},
    {"TARGET_FOREIGN", "这个位置已经有别的文件，请换一个位置"},
    {"NO_SPACE", "磁盘空间不足：需要 {}，可用 {}"},
    {"CANCELLED", "已取消"},
    {"VERIFY_FAILED", "复制不完整，请重试"},
    {"COPY_FAILED", "复制 {} 失败：{}"},
    {"NOT_MANAGED", "这个目录不是Brightmere安装的，不能删除"},
    {"UNSAFE_DIR", "这个目录不能删除"},
    {"FORBIDDEN_DIR", "不能放在系统或临时文件夹里，请换一个位置"},
    {"TARGET_READ_ONLY", "这个位置不能写入，请换一个位置"},
}};

// `x` with `decimals` (1 or 2) digits after the point as the page's toFixed
// writes it: the decimal nearest to the double, a tie going up. fmt sends a
// tie to the even digit, so an exact tie is settled here: x * 10^decimals is
// a whole number and a half exactly when x * 2 * 10^decimals is an odd whole
// number with no rounding in the product.
std::string fixed_text(double x, int decimals) {
    // twice is 2 * 10^decimals, so doubled counts half-units of the last digit kept.
    const double twice = decimals == 1 ? 20.0 : 200.0;
    const double doubled = x * twice;
    // The fma yields the rounding error of the product, so zero means doubled is exact. A
    // remainder of 1 then means doubled is an odd whole number, which puts x exactly on a tie.
    if (std::fma(x, twice, -doubled) == 0.0 && std::fmod(doubled, 2.0) == 1.0) {
        const std::uint64_t unit = decimals == 1 ? 10 : 100;
        // Example with decimals 1 and x = 0.25: doubled is 5, up = 2 + 1 = 3, giving "0.3" where
        // fmt would write "0.2". With decimals 2 and x = 0.125, up = 13, giving "0.13". The
        // fraction is zero-padded to `decimals` digits.
        const auto up = static_cast<std::uint64_t>(doubled / 2) + 1;
        return fmt::format("{}.{:0{}}", up / unit, up % unit, decimals);
    }
    return fmt::format("{:.{}f}", x, decimals);
}

// The page's rule for sizes, so that a refusal reads like the sizes beside
// it: decimal units, GB with two decimals above 1,000,000,000 bytes, MB with
// one decimal otherwise.
std::string size_text(std::uint64_t bytes) {
    // The test is strictly above, so exactly 1,000,000,000 bytes is "1000.0 MB" and 1,500,000,000
    // is "1.50 GB".
    if (bytes > 1'000'000'000) return fixed_text(static_cast<double>(bytes) / 1e9, 2) + " GB";
    return fixed_text(static_cast<double>(bytes) / 1e6, 1) + " MB";
}

// Every count and the error text stay at their zero or empty defaults.
CloneError with_path(CloneError::Kind k, std::string path) {
    CloneError e;
    e.kind = k;
    e.path = std::move(path);
    return e;
}

// An empty detail makes system_message fall back to text.
CoreError make(CoreError::Kind k, std::string text, std::string detail = {}) {
    CoreError e;
    e.kind = k;
    e.text = std::move(text);
    e.detail = std::move(detail);
    return e;
}

} // namespace

CloneError CloneError::game_running() { return with_path(Kind::GameRunning, {}); }
CloneError CloneError::source_invalid(std::string f) { return with_path(Kind::SourceInvalid, std::move(f)); }
CloneError CloneError::target_nested(std::string t) { return with_path(Kind::TargetNested, std::move(t)); }
CloneError CloneError::target_contains_source(std::string t) {
    return with_path(Kind::TargetContainsSource, std::move(t));
}
CloneError CloneError::target_foreign(std::string t) { return with_path(Kind::TargetForeign, std::move(t)); }
CloneError CloneError::no_space(std::uint64_t need, std::uint64_t free) {
    CloneError e = with_path(Kind::NoSpace, {});
    e.need_bytes = need;
    e.free_bytes = free;
    return e;
}
CloneError CloneError::cancelled() { return with_path(Kind::Cancelled, {}); }
CloneError CloneError::verify_failed(std::uint64_t ef, std::uint64_t eb, std::uint64_t ff, std::uint64_t fb) {
    CloneError e = with_path(Kind::VerifyFailed, {});
    e.expected_files = ef;
    e.expected_bytes = eb;
    e.found_files = ff;
    e.found_bytes = fb;
    return e;
}
CloneError CloneError::copy_failed(std::string rel, std::string error_text) {
    CloneError e = with_path(Kind::CopyFailed, std::move(rel));
    e.error = std::move(error_text);
    return e;
}
CloneError CloneError::not_managed(std::string f) { return with_path(Kind::NotManaged, std::move(f)); }
CloneError CloneError::unsafe_dir(std::string f) { return with_path(Kind::UnsafeDir, std::move(f)); }
CloneError CloneError::forbidden_dir(std::string t) { return with_path(Kind::ForbiddenDir, std::move(t)); }
CloneError CloneError::target_read_only(std::string t) { return with_path(Kind::TargetReadOnly, std::move(t)); }

// kind must be one of the 13 enumerators, as its value is the table index.
std::string_view CloneError::code() const { return kCloneTexts[static_cast<std::size_t>(kind)].code; }

std::string CloneError::display() const {
    const auto msg = kCloneTexts[static_cast<std::size_t>(kind)].message;
    switch (kind) {
    // Only these two messages have slots, and they are filled through fmt::runtime because the
    // format is not a literal. Example: need 2,500,000,000 and free 800,000,000 fill them with
    // "2.50 GB" and "800.0 MB".
    case Kind::NoSpace: return fmt::format(fmt::runtime(msg), size_text(need_bytes), size_text(free_bytes));
    case Kind::CopyFailed: return fmt::format(fmt::runtime(msg), path, error);
    default: return std::string(msg);
    }
}

CoreError CoreError::io(std::string t) { return make(Kind::Io, std::move(t)); }
CoreError CoreError::io(const std::error_code& ec) { return make(Kind::Io, ec.message()); }
CoreError CoreError::io_errno(int err) {
    CoreError e = make(Kind::Io, std::generic_category().message(err));
    // The flags let callers tell a full disk or a missing path apart without matching the system's
    // text.
    e.disk_full = err == static_cast<int>(std::errc::no_space_on_device);
#ifdef EDQUOT
    e.disk_full = e.disk_full || err == EDQUOT;
#endif
    e.no_entry = err == ENOENT || err == ENOTDIR;
    return e;
}
CoreError CoreError::io_at(int err, std::string_view where) {
    CoreError e = io_errno(err);
    // detail keeps the bare system message before the place is added, so system_message leaves out
    // the path in where.
    e.detail = e.text;
    e.text += fmt::format(" ({})", where);
    return e;
}
CoreError CoreError::json(std::string t) { return make(Kind::Json, std::move(t)); }
CoreError CoreError::invalid_manifest(std::string t) { return make(Kind::InvalidManifest, std::move(t)); }
CoreError CoreError::unsafe_path(std::string p) { return make(Kind::UnsafePath, std::move(p)); }
CoreError CoreError::network(std::string t) { return make(Kind::Network, std::move(t)); }
CoreError CoreError::all_sources_failed(std::string file, std::string last) {
    return make(Kind::AllSourcesFailed, std::move(file), std::move(last));
}
CoreError CoreError::sha256_mismatch(std::string file) { return make(Kind::Sha256Mismatch, std::move(file)); }
CoreError CoreError::api(std::string code, std::string message) {
    return make(Kind::Api, std::move(code), std::move(message));
}
CoreError CoreError::launch(std::string t) { return make(Kind::Launch, std::move(t)); }
CoreError CoreError::config(std::string t) { return make(Kind::Config, std::move(t)); }
CoreError CoreError::from_clone(CloneError c) {
    // text stays empty; the display functions read the wrapped CloneError instead.
    CoreError e = make(Kind::Clone, {});
    e.clone = std::move(c);
    return e;
}
CoreError CoreError::cancelled() { return make(Kind::Cancelled, {}); }

std::string CoreError::display() const {
    switch (kind) {
    case Kind::Io: return "io: " + text;
    case Kind::Json: return "json: " + text;
    case Kind::InvalidManifest: return "invalid manifest: " + text;
    case Kind::UnsafePath: return "unsafe path in manifest: " + text;
    case Kind::Network: return "network: " + text;
    case Kind::AllSourcesFailed: return fmt::format("all download sources failed for {}: {}", text, detail);
    case Kind::Sha256Mismatch: return fmt::format("sha256 mismatch for {} after re-download", text);
    case Kind::Api: return fmt::format("api error {}: {}", text, detail);
    case Kind::Launch: return "launch: " + text;
    case Kind::Config: return "config: " + text;
    case Kind::Clone: return clone.display();
    case Kind::Cancelled: return "cancelled";
    }
    // Reached only for a kind value outside the enumerators, since every listed case returns.
    return text;
}

std::string error_to_ui_string(const CoreError& e) {
    switch (e.kind) {
    // Api shows "code: message" without display's prefix. Clone puts the table code before the
    // localized message, so a NoSpace refusal starts "NO_SPACE: ". Cancelled becomes the uppercase
    // code the clone table also uses, unlike display's "cancelled".
    case CoreError::Kind::Api: return fmt::format("{}: {}", e.text, e.detail);
    case CoreError::Kind::Clone: return fmt::format("{}: {}", e.clone.code(), e.clone.display());
    case CoreError::Kind::Cancelled: return "CANCELLED";
    default: return e.display();
    }
}

} // namespace bm

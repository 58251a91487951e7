#pragma once
// The one error type of the game-management code, and the refusals of the
// copy/move/install/uninstall jobs that it wraps.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace bm {

struct CloneError {
    enum class Kind : std::uint8_t {
        GameRunning,
        SourceInvalid,
        TargetNested,
        TargetContainsSource,
        TargetForeign,
        NoSpace,
        Cancelled,
        VerifyFailed,
        CopyFailed,
        NotManaged,
        UnsafeDir,
        ForbiddenDir,
        TargetReadOnly,
    };

    Kind kind = Kind::Cancelled;
    std::string path;             // folder, target, or (CopyFailed) the relative path
    std::string error;            // CopyFailed: the display text of the error
    std::uint64_t need_bytes = 0; // NoSpace
    std::uint64_t free_bytes = 0; // NoSpace
    std::uint64_t expected_files = 0;
    std::uint64_t expected_bytes = 0;
    std::uint64_t found_files = 0;
    std::uint64_t found_bytes = 0;

    static CloneError game_running();
    static CloneError source_invalid(std::string folder);
    static CloneError target_nested(std::string target);
    static CloneError target_contains_source(std::string target);
    static CloneError target_foreign(std::string target);
    static CloneError no_space(std::uint64_t need_bytes, std::uint64_t free_bytes);
    static CloneError cancelled();
    static CloneError verify_failed(std::uint64_t expected_files, std::uint64_t expected_bytes,
                                    std::uint64_t found_files, std::uint64_t found_bytes);
    static CloneError copy_failed(std::string rel_path, std::string error_text);
    static CloneError not_managed(std::string folder);
    static CloneError unsafe_dir(std::string folder);
    static CloneError forbidden_dir(std::string target);
    static CloneError target_read_only(std::string target);

    std::string_view code() const;
    std::string display() const;
};

struct CoreError {
    enum class Kind : std::uint8_t {
        Io,
        Json,
        InvalidManifest,
        UnsafePath,
        Network,
        AllSourcesFailed,
        Sha256Mismatch,
        Api,
        Launch,
        Config,
        Clone,
        Cancelled,
    };

    Kind kind = Kind::Io;
    std::string text;   // the variant's text (Api: code; AllSourcesFailed: file)
    std::string detail; // Api: message; AllSourcesFailed: last failure

    // The system's own message, without the paths the text names (they name
    // the player's account).
    const std::string& system_message() const { return detail.empty() ? text : detail; }
    CloneError clone; // Clone only
    // Io: the system found no space left for a write (ENOSPC, EDQUOT). No
    // retry can help, so the download stops at once instead of retrying.
    bool disk_full = false;
    // Io: the system says nothing is at the path (ENOENT, ENOTDIR), which a
    // reader may take for "not written yet"; every other failure is a file
    // that is there and could not be read.
    bool no_entry = false;

    static CoreError io(std::string text);
    static CoreError io(const std::error_code& ec);
    static CoreError io_errno(int err); // strerror text of an errno value
    // "<strerror text> (<where>)", `detail` the strerror text alone.
    static CoreError io_at(int err, std::string_view where);
    static CoreError json(std::string text);
    static CoreError invalid_manifest(std::string text);
    static CoreError unsafe_path(std::string path);
    static CoreError network(std::string text);
    static CoreError all_sources_failed(std::string file, std::string last_failure);
    static CoreError sha256_mismatch(std::string file);
    static CoreError api(std::string code, std::string message);
    static CoreError launch(std::string text);
    static CoreError config(std::string text);
    static CoreError from_clone(CloneError e);
    static CoreError cancelled();

    bool is(Kind k) const { return kind == k; }
    std::string display() const;
};

template <class T> using Result = std::expected<T, CoreError>;
using Status = std::expected<void, CoreError>;

inline std::unexpected<CoreError> fail(CoreError e) { return std::unexpected(std::move(e)); }

// The one text by which a failed command reaches the page.
std::string error_to_ui_string(const CoreError& e);

} // namespace bm

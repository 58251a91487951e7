#pragma once
// Progress messages of the download and check engine. Senders call the
// callback from many threads at once; texts are borrowed for the call only.

#include <cstdint>
#include <functional>
#include <string_view>
#include <variant>

namespace bm {

namespace dl {

struct Started {
    std::uint64_t size; // the file's manifest size
    std::string_view path;
};
struct Bytes {
    std::uint64_t n; // bytes newly stored
    std::string_view path;
};
struct SourceSwitch {
    std::string_view path;
    std::string_view url; // the source's base URL
};
struct Restart {
    std::string_view path; // downloaded again after a digest mismatch
};
struct Done {
    std::string_view path;
};
struct Rollback {
    std::uint64_t n; // bytes reported earlier that no longer count
    std::string_view path;
};
struct Checked {
    std::uint64_t checked;
    std::uint64_t check_total;
    std::uint64_t hashed_bytes;
    std::uint64_t check_bytes;
    std::uint64_t check_bytes_total;
};
struct CheckDone {
    std::uint64_t files; // files to download
    std::uint64_t bytes; // their manifest sizes
};

} // namespace dl

using DownloadEvent = std::variant<dl::Started, dl::Bytes, dl::SourceSwitch, dl::Restart, dl::Done, dl::Rollback,
                                   dl::Checked, dl::CheckDone>;

// Must accept calls from several threads at once, return quickly and never
// call back into the engine.
using ProgressFn = std::function<void(const DownloadEvent&)>;

// Tells `progress` of `ev` when there is someone to tell.
inline void emit(const ProgressFn& progress, const DownloadEvent& ev) {
    if (progress) progress(ev);
}

} // namespace bm

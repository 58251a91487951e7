#include "report/build.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "base/fan_out.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "launch/runtime.hpp"
#include "platform/clock.hpp"
#include "platform/file.hpp"
#include "platform/process.hpp"
#include "report/archive.hpp"
#include "report/hosts.hpp"
#include "report/info.hpp"
#include "report/items.hpp"
#include "report/netprobe.hpp"
#include "report/patch_inventory.hpp"
#include "report/redact.hpp"
#include "report/sysinfo.hpp"
#include "report/windiag.hpp"

namespace bm {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kItemReadCap = 8'388'608;
constexpr std::uint64_t kItemReadCapMb = kItemReadCap / 1'048'576;
constexpr std::size_t kUnreadableReasonChars = 100;
constexpr std::size_t kLogTailLines = 1500;
constexpr std::size_t kStagingWorkers = 4;
constexpr std::size_t kStagingPiece = 1'048'576;
constexpr std::string_view kClientExe = "MarrowgateGame/Binaries/Win64/MarrowgateClient-Win64-Shipping.exe";
constexpr std::string_view kWindowsEventsFile = "windows-events.txt";
// How much of the line a cut tail begins inside is read back: enough for a
// key and its separator, which stand at that line's end or right before the
// cut.
constexpr std::size_t kCutContextBytes = 4096;

struct StagedItem {
    ReportItem item;
    fs::path staged_path;
};

struct Staging {
    std::vector<StagedItem> staged;
    std::vector<SkippedFile> unreadable;
};

// A failure as the io error with the system's message alone.
CoreError system_error(const CoreError& e) { return CoreError::io(e.system_message()); }

// Where the first or the last line feed of `bytes` ends (the index after
// it); UTF-16 is looked at in whole code units from the start of `bytes`.
std::size_t after_first_line_feed(std::string_view bytes, bool utf16) {
    if (!utf16) {
        const auto lf = bytes.find('\n');
        return lf == std::string_view::npos ? lf : lf + 1;
    }
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        if (bytes[i] == '\n' && bytes[i + 1] == '\0') return i + 2;
    return std::string_view::npos;
}

std::size_t after_last_line_feed(std::string_view bytes, bool utf16) {
    if (!utf16) {
        const auto lf = bytes.rfind('\n');
        return lf == std::string_view::npos ? lf : lf + 1;
    }
    for (std::size_t i = bytes.size() / 2 * 2; i >= 2; i -= 2)
        if (bytes[i - 2] == '\n' && bytes[i - 1] == '\0') return i;
    return std::string_view::npos;
}

// `size` bytes from `offset`, fewer only where the file ends.
Result<std::string> read_bytes_at(platform::File& file, std::uint64_t offset, std::size_t size) {
    std::string bytes(size, '\0');
    std::size_t filled = 0;
    while (filled < size) {
        auto n = file.read_at(bytes.data() + filled, size - filled, offset + filled);
        if (!n) return fail(system_error(n.error()));
        if (*n == 0) break;
        filled += *n;
    }
    bytes.resize(filled);
    return bytes;
}

// Whether the line a cut fell inside leaves a secret open for the first
// kept line: its start before the cut is `context`, its rest up to and with
// its line feed `rest` (both whole code units). Only the line's end counts.
bool cut_line_leaves_secret_open(std::string_view context, std::string_view rest, TextEncoding encoding,
                                 const RedactionRules& rules) {
    std::string line;
    if (rest.size() < kCutContextBytes) line.assign(context);
    line.append(rest.substr(rest.size() - std::min(rest.size(), kCutContextBytes)));
    std::string decoded = decode_text(line, encoding);
    if (decoded.ends_with('\n')) decoded.pop_back();
    if (decoded.ends_with('\r')) decoded.pop_back();
    return leaves_secret_open(decoded, rules);
}

// Writes the entry's final bytes to `plain`: the tail within the cap, from
// its first full line when it was cut, decoded and redacted when the name
// says text. The tail is taken a piece of whole lines at a time, so an item
// costs a few pieces of memory (or its longest line), not its size. The encoding comes from the
// file's head (a cut tail has no mark of its own), and a UTF-16 tail is cut
// at a code unit and after a UTF-16 line feed before it is decoded. What the
// cut left out of the line it fell in still counts: a key there takes its
// value with it, whether that value follows on the first kept line or the
// tail holds no line feed and begins inside that line.
Status write_staged(const ReportItem& item, const fs::path& plain, const RedactionRules& rules) {
    auto file = platform::File::open(item.path, platform::File::Mode::ReadNoFollow);
    if (!file) return fail(system_error(file.error()));
    const auto length = file->size();
    if (!length) return fail(system_error(length.error()));
    const std::uint64_t cap = item.whole ? UINT64_MAX : kItemReadCap;
    const std::uint64_t end = *length;
    std::uint64_t at = end - std::min(end, cap);
    const bool cut = end > cap;
    const bool text = is_text_file_name(item.original_name);

    TextMark mark;
    if (text) {
        auto head = read_bytes_at(*file, 0, kTextMarkBytes);
        if (!head) return fail(std::move(head.error()));
        mark = text_mark(*head);
    }
    const bool utf16 = text && mark.encoding == TextEncoding::Utf16le;
    // The mark is no text; UTF-16 code units are counted from its end.
    std::uint64_t skip = 0;
    if (text && at < mark.length)
        skip = mark.length - at;
    else if (utf16 && (at - mark.length) % 2 != 0)
        skip = 1;
    // The cut line's start before the tail, from its line feed or at most
    // kCutContextBytes back (UTF-16 code units stay whole: both ends are
    // an even distance from the mark).
    std::string context;
    if (text && cut) {
        const std::uint64_t kept = at + skip;
        const std::uint64_t from = kept - std::min<std::uint64_t>(kept - mark.length, kCutContextBytes);
        auto before = read_bytes_at(*file, from, static_cast<std::size_t>(kept - from));
        if (!before) return fail(std::move(before.error()));
        context = std::move(*before);
        if (const auto lf = after_last_line_feed(context, utf16); lf != std::string_view::npos) context.erase(0, lf);
    }

    auto out = platform::File::open(plain, platform::File::Mode::CreateEmpty);
    if (!out) return fail(system_error(out.error()));
    const auto write = [&](std::string_view bytes) -> Status {
        if (auto w = out->write_all(bytes); !w) return fail(system_error(w.error()));
        return {};
    };
    if (text && cut)
        if (auto w = write(fmt::format("[launcher: 文件共 {} 字节，只取末尾 {} MB]\n", item.size, kItemReadCapMb)); !w)
            return w;

    bool open_secret = false;
    bool seeking_line = cut;
    bool inside_cut_line = false; // the tail holds no line feed: all of it continues the cut line
    std::string piece(kStagingPiece, '\0');
    std::string pending;
    for (bool eof = false; !eof;) {
        std::size_t got = 0;
        if (at < end) {
            auto n = file->read_at(piece.data(),
                                   static_cast<std::size_t>(std::min<std::uint64_t>(kStagingPiece, end - at)), at);
            if (!n) return fail(system_error(n.error()));
            got = *n;
            at += got;
        }
        eof = got == 0 || at >= end; // a file that shrank meanwhile ends where it ends now
        std::string_view fresh(piece.data(), got);
        const auto skipped = static_cast<std::size_t>(std::min<std::uint64_t>(skip, fresh.size()));
        fresh.remove_prefix(skipped);
        skip -= skipped;
        pending.append(fresh);
        if (seeking_line) {
            const auto lf = after_first_line_feed(pending, utf16);
            if (lf == std::string_view::npos && !eof) continue;
            if (lf != std::string_view::npos) {
                if (text)
                    open_secret = cut_line_leaves_secret_open(context, std::string_view(pending).substr(0, lf),
                                                              mark.encoding, rules);
                pending.erase(0, lf);
            } else {
                inside_cut_line = text;
            }
            seeking_line = false;
        }
        // Text goes on in whole lines, so a line is redacted as one.
        const std::size_t ready = eof || !text ? pending.size() : after_last_line_feed(pending, utf16);
        if (ready == std::string_view::npos || ready == 0) continue;
        const std::string_view bytes = std::string_view(pending).substr(0, ready);
        std::string staged;
        if (inside_cut_line) {
            std::string line = decode_text(context, mark.encoding);
            const std::size_t from = line.size();
            line += decode_text(bytes, mark.encoding);
            staged = redact_line_after(line, from, rules);
        } else if (text) {
            staged = redact_text(decode_text(bytes, mark.encoding), rules, open_secret);
        }
        const auto written = write(text ? std::string_view(staged) : bytes);
        if (!written) return written;
        pending.erase(0, ready);
    }
    if (auto closed = out->close(); !closed) return fail(system_error(closed.error()));
    return {};
}

// The item staged as the packed entry `packed`, by way of its plain bytes.
Status stage_item(const ReportItem& item, const fs::path& packed, const RedactionRules& rules) {
    fs::path plain = packed;
    plain.replace_extension(".txt");
    auto staged = write_staged(item, plain, rules);
    if (staged) staged = pack_file_entry(packed, plain);
    platform::remove_file(plain); // whatever is left goes with the work folder
    return staged;
}

// Reads, cleans and packs the items side by side (a few at a time, each
// worker holding a piece of one item), keeping their order.
Staging stage_items(const std::vector<ReportItem>& items, const fs::path& work, const RedactionRules& rules) {
    std::vector<Status> staged(items.size());
    fan_out_each(items.size(), kStagingWorkers, [&](std::size_t i) {
        try {
            staged[i] = stage_item(items[i], work / fmt::format("{}.bin", i), rules);
        } catch (const std::exception& e) {
            staged[i] = fail(CoreError::io(e.what()));
        }
    });

    Staging out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const ReportItem& item = items[i];
        if (staged[i]) {
            out.staged.push_back({item, work / fmt::format("{}.bin", i)});
        } else {
            const std::string reason = "读取失败: " + staged[i].error().display();
            out.unreadable.push_back({item.original_name, utf8_prefix(reason, kUnreadableReasonChars), item.size});
        }
    }
    return out;
}

// Which staged item goes when the archive is too large: the oldest backup
// log (the first of equals), else the largest crash file (the last of
// equals); none when only current logs, settings and the events are left.
std::optional<std::size_t> item_to_drop(const std::vector<StagedItem>& staged) {
    std::optional<std::size_t> pick;
    for (std::size_t i = 0; i < staged.size(); ++i)
        if (staged[i].item.is_backup && (!pick || staged[i].item.modified < staged[*pick].item.modified)) pick = i;
    if (pick) return pick;
    for (std::size_t i = 0; i < staged.size(); ++i)
        if (staged[i].item.whole && (!pick || staged[i].item.included >= staged[*pick].item.included)) pick = i;
    return pick;
}

json::Value unknown_system() {
    json::Value s = json::Value::object();
    for (const char* key : {"cpu", "disk_free_mb", "gpu", "os", "ram_mb", "resolution", "timezone"})
        s[key] = "unknown";
    return s;
}

json::Value system_json(const SystemInfo& info) {
    json::Value s = unknown_system();
    const auto put = [&s](const char* key, const auto& value) {
        if (value) s[key] = *value;
    };
    put("cpu", info.cpu);
    put("disk_free_mb", info.disk_free_mb);
    put("gpu", info.gpu);
    put("os", info.os);
    put("ram_mb", info.ram_mb);
    put("resolution", info.resolution);
    put("timezone", info.timezone);
    return s;
}

std::int64_t probe_ms(const std::optional<ProbeResult>& probe) {
    return probe && probe->ms ? static_cast<std::int64_t>(*probe->ms) : -1;
}

std::int64_t relay_ms(const ReportFacts& facts, std::uint16_t port) {
    if (!facts.relay) return -1;
    for (const auto& [p, result] : *facts.relay)
        if (p == port) return probe_ms(result);
    return -1;
}

json::Value report_summary(const ReportFacts& facts, bool logged_in, std::size_t files, std::size_t dropped,
                           std::uint64_t zip_bytes) {
    json::Value s = json::Value::object();
    for (const char* key : {"os", "cpu", "gpu", "resolution", "timezone"})
        s[key] = facts.system.value(key, std::string("unknown"));
    for (const char* key : {"ram_mb", "disk_free_mb"}) {
        const auto& v = facts.system.at(key);
        s[key] = v.is_number_unsigned() ? v.get<std::uint64_t>() : 0;
    }
    s["backend_tcp_ms"] = probe_ms(facts.backend_tcp);
    s["backend_http_ms"] = probe_ms(facts.backend_http);
    s["relay_tcp_ms"] = relay_ms(facts, 443);
    s["relay_tcp_80_ms"] = relay_ms(facts, 80);
    s["relay_tcp_8080_ms"] = relay_ms(facts, 8080);
    s["logged_in"] = logged_in;
    s["files"] = files;
    s["dropped"] = dropped;
    s["zip_bytes"] = zip_bytes;
    return s;
}

// Everything gathered once per report, besides the items.
ReportFacts gather_facts(const ReportRequest& request, const std::string& note, GameFiles& game, Staging& staging,
                         const fs::path& work, const RedactionRules& rules, const ReportBuildOptions& options) {
    ReportFacts facts;
    facts.note = note;
    facts.crash_skipped = std::move(game.skipped);
    facts.crash_dir_name = std::move(game.crash_dir_name);
    const bool diagnostics = request.with_diagnostics;

    facts.game_version = "unknown";
    if (diagnostics && request.game_dir)
        if (auto version = file_version(*request.game_dir / kClientExe)) facts.game_version = *version;
    facts.system = diagnostics ? system_json(system_info()) : unknown_system();
    facts.patch_files =
        json::to_sorted(patch_inventory_json(request.game_dir ? patch_inventory(*request.game_dir) : PatchInventory{}));

    const auto server = host_port_of_url(request.server);
    facts.hosts_lines =
        read_hosts_lines(request.hosts_file, report_hosts_domains(server ? std::optional(server->host) : std::nullopt));
    if (diagnostics) {
        std::optional<std::string> relay;
        if (request.relay_ip && !request.relay_ip->empty()) relay = request.relay_ip;
        auto probes = run_report_probes(server, report_status_url(request.server), relay);
        facts.backend_tcp = std::move(probes.backend_tcp);
        facts.backend_http = std::move(probes.backend_http);
        facts.relay = std::move(probes.relay);
    }

    const auto& tail = request.launcher_log_tail;
    for (std::size_t i = tail.size() > kLogTailLines ? tail.size() - kLogTailLines : 0; i < tail.size(); ++i)
        facts.launcher_log_tail.push_back(redact(tail[i], rules));

    facts.windows = nullptr;
    if (diagnostics) {
        WindiagRun run;
        run.program = options.powershell();
        auto [events_text, windows] = collect_windows_diagnostics(run);
        facts.windows = std::move(windows);
        const std::string events = remove_known_secrets(events_text, rules);
        const fs::path packed = work / "windows-events.bin";
        // A failed write only leaves the entry out; the value is still reported.
        if (!events.empty() && pack_entry(packed, events)) {
            ReportItem item;
            item.name = kWindowsEventsName;
            item.original_name = kWindowsEventsFile;
            item.purpose = kWindowsEventsPurpose;
            item.path = packed;
            item.size = item.included = events.size();
            item.modified = std::chrono::system_clock::now();
            staging.staged.push_back({std::move(item), packed});
        }
    }
    if (diagnostics && request.game_dir) facts.runtime_missing = find_missing_runtimes(*request.game_dir);
    return facts;
}

} // namespace

std::optional<ServerHostPort> host_port_of_url(std::string_view url) {
    const auto parsed = parse_url(url);
    if (!parsed) return std::nullopt;
    return ServerHostPort{parsed->host, parsed->port.value_or(parsed->scheme == "https" ? 443 : 80)};
}

Result<BuiltReport> build_report_zip(const ReportRequest& request, const fs::path& zip_path, const std::string& note,
                                     const fs::path& work, const ReportBuildOptions& options) {
    const RedactionRules rules = redaction_rules().with_known_secrets(request.known_secrets);
    GameFiles game = collect_game_files(request.logs_dir, request.crashes_dir, request.include_crash);
    add_net_component_log(game.items, request.game_dir);
    Staging staging = stage_items(game.items, work, rules);
    const ReportFacts facts = gather_facts(request, note, game, staging, work, rules, options);

    std::vector<std::string> dropped;
    for (;;) {
        std::vector<ReportItem> listed;
        std::vector<ArchiveFile> files;
        for (const auto& s : staging.staged) {
            listed.push_back(s.item);
            files.push_back({s.item.name, s.staged_path});
        }
        const json::Value document =
            build_report_info(request, facts, listed, staging.unreadable, dropped, options.now());
        // What the document's parts left of the known secrets (a patch file
        // or hosts line naming one) goes as well.
        auto size = write_report_archive(zip_path, remove_known_secrets(report_info_text(document), rules), files);
        if (!size) return fail(std::move(size.error()));
        if (*size <= options.archive_limit)
            return BuiltReport{zip_path, note, facts.game_version,
                               report_summary(facts, request.logged_in, staging.staged.size(), dropped.size(), *size)};
        const auto drop = item_to_drop(staging.staged);
        if (!drop) {
            std::error_code ec;
            fs::remove(zip_path, ec);
            return fail(CoreError::config(
                fmt::format("REPORT_TOO_LARGE: 压缩后仍有 {} 字节，超过 {} 上限", *size, options.archive_limit)));
        }
        dropped.push_back(staging.staged[*drop].item.name);
        staging.staged.erase(staging.staged.begin() + static_cast<std::ptrdiff_t>(*drop));
    }
}

Result<BuiltReport> build_report(const ReportRequest& request, const fs::path& zip_path,
                                 const ReportBuildOptions& options) {
    const std::string note = utf8_prefix(
        redact_text(trim_white_space(request.note), redaction_rules().with_known_secrets(request.known_secrets)),
        kReportNoteChars);
    const fs::path work = request.work_dir / fmt::format("build-{}", platform::unix_nanos());
    std::error_code ec;
    fs::create_directories(work, ec);
    if (ec) return fail(CoreError::io(ec));
    auto built = build_report_zip(request, zip_path, note, work, options);
    fs::remove_all(work, ec); // whatever is left is gone at the next start
    return built;
}

} // namespace bm

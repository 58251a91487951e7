/*
 * Runs one fixed PowerShell script under a deadline and turns its printed lines into a JSON
 * summary plus a text of matching events. collect_windows_diagnostics reads the Smart App Control
 * state first, so every outcome, failures included, carries it. It then spawns the program and
 * hands the output pipe to a background reader whose result comes back through a promise. It polls
 * the child until it ends or the deadline passes, then parses the text with parse_windiag_output
 * and redacts only the events text.
 */
#include "report/windiag.hpp"

#include <array>
#include <charconv>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "report/redact.hpp"
#include "report/sysinfo.hpp"
#include "services/background.hpp"

namespace bm {

namespace {

// Prints three kinds of lines for the parser: an "Event[category] ..." header followed by the
// message and a blank line, "QERR[category] message" when a query fails other than by finding
// nothing, and "AV|name|state" per product.
constexpr std::string_view kScript =
    "$ErrorActionPreference='SilentlyContinue'; [Console]::OutputEncoding=[Text.Encoding]::UTF8; "
    "$since=(Get-Date).AddDays(-1)\n"
    "function q($k,$f){ try { Get-WinEvent -FilterHashtable $f -MaxEvents 200 -ErrorAction Stop | ForEach-Object { "
    "'Event[' + $k + '] ' + $_.TimeCreated.ToString('o') + ' id=' + $_.Id + ' ' + $_.ProviderName; $_.Message; '' } "
    "} catch { if ($_.FullyQualifiedErrorId -notlike 'NoMatchingEventsFound*') { 'QERR[' + $k + '] ' + "
    "$_.Exception.Message } } }\n"
    "q 'application' @{LogName='Application'; Id=1000,1001,1002; StartTime=$since}\n"
    "q 'popup' @{LogName='System'; ProviderName='Application Popup'; Id=26; StartTime=$since}\n"
    "q 'code_integrity' @{LogName='Microsoft-Windows-CodeIntegrity/Operational'; Id=3033,3077,3089; "
    "StartTime=$since}\n"
    "Get-CimInstance -Namespace root/SecurityCenter2 -ClassName AntiVirusProduct | ForEach-Object { 'AV|' + "
    "$_.displayName + '|' + $_.productState }";

// An event block counts only when its lower-cased text contains one of these.
constexpr std::array<std::string_view, 9> kKeywords = {"marrowgate",  "calderine",      "xapofx1_5",
                                                       "x3daudio1_7", "d3dcompiler_43", "clclientfixes",
                                                       "clproxyreal", "vcruntime140",   "msvcp140"};
// These categories always appear in "events", with 0 when nothing matched.
constexpr std::array<std::string_view, 3> kCategories = {"application", "popup", "code_integrity"};
constexpr std::size_t kMaxAntivirus = 10;
constexpr std::size_t kMaxEventsPerCategory = 20;
constexpr std::size_t kMaxBlockChars = 1200;
constexpr std::size_t kMaxQueryErrorChars = 120;
constexpr std::size_t kMaxAntivirusNameChars = 64;
constexpr std::string_view kSmartAppControlKey = "SYSTEM\\CurrentControlSet\\Control\\CI\\Policy";

// Drops trailing white space only, keeping indentation; an all-blank line becomes empty.
std::string_view trim_end(std::string_view line) {
    const auto t = trim_white_space(line);
    if (t.empty()) return line.substr(0, 0);
    return line.substr(0, static_cast<std::size_t>(t.data() - line.data()) + t.size());
}

// Whole unsigned decimal with one optional leading '+': "+4096" gives 4096, while "12ab", "-1" and
// "" give none.
std::optional<std::uint64_t> parse_state(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

struct Block {
    std::string category;
    std::string text;
};

// Shape of every early failure: no antivirus or events, only the error, the Smart App Control
// value and supported.
json::Value failure(std::string error, const json::Value& smart_app_control) {
    json::Value v = json::Value::object();
    v["error"] = std::move(error);
    v["smart_app_control"] = smart_app_control;
    v["supported"] = true;
    return v;
}

} // namespace

std::string_view windiag_script() { return kScript; }

std::pair<json::Value, std::string> parse_windiag_output(std::string_view text) {
    json::Value antivirus = json::Value::array();
    json::Value events = json::Value::object();
    std::vector<Block> blocks;

    std::string_view rest = text;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        line = trim_end(line); // a CR before the LF is white space too

        if (line.starts_with("AV|")) {
            const auto body = line.substr(3);
            // The name is everything before the last bar, so a name containing '|' stays whole;
            // lines past the tenth product or with an unreadable state are dropped.
            const auto bar = body.rfind('|');
            if (bar == std::string_view::npos || antivirus.size() >= kMaxAntivirus) continue;
            const auto state = parse_state(trim_white_space(body.substr(bar + 1)));
            if (!state) continue;
            // enabled reflects bit 4096 of the state.
            antivirus.push_back({{"enabled", (*state & 4096) != 0},
                                 {"name", utf8_prefix(body.substr(0, bar), kMaxAntivirusNameChars)},
                                 {"state", *state}});
            continue;
        }
        if (line.starts_with("QERR[")) {
            const auto body = line.substr(5);
            const auto close = body.find(']');
            if (close == std::string_view::npos) continue;
            const auto message = utf8_prefix(trim_white_space(body.substr(close + 1)), kMaxQueryErrorChars);
            // A failed query stores a string under its category, which later keeps that category's
            // blocks from being counted.
            events[std::string(body.substr(0, close))] = "error: " + message;
            continue;
        }
        // A header opens a new block; it and every later line except AV and QERR lines go into the
        // latest block, and lines before the first header are ignored.
        if (line.starts_with("Event[")) {
            const auto body = line.substr(6);
            const auto close = body.find(']');
            if (close != std::string_view::npos) blocks.push_back({std::string(body.substr(0, close)), ""});
        }
        if (!blocks.empty()) {
            blocks.back().text.append(line);
            blocks.back().text += '\n';
        }
    }

    std::string events_text;
    for (const auto& b : blocks) {
        auto& member = events[b.category];
        // A category first seen here starts at 0; one holding an error string is skipped.
        if (member.is_null()) member = 0u;
        if (!member.is_number()) continue; // the category's query failed
        const auto lower = to_lower_ascii(b.text);
        const bool named =
            std::any_of(kKeywords.begin(), kKeywords.end(), [&](std::string_view k) { return lower.contains(k); });
        if (!named) continue;
        const auto count = member.get<std::uint64_t>();
        // At most 20 matching blocks per category are counted and copied, each trimmed, cut to
        // 1200 characters and followed by a blank line.
        if (count >= kMaxEventsPerCategory) continue;
        member = count + 1;
        events_text += utf8_prefix(trim_white_space(b.text), kMaxBlockChars);
        events_text += "\n\n";
    }
    for (const auto c : kCategories) {
        auto& member = events[std::string(c)];
        if (member.is_null()) member = 0u;
    }
    json::Value out = json::Value::object();
    out["antivirus"] = std::move(antivirus);
    out["events"] = std::move(events);
    return {std::move(out), std::move(events_text)};
}

std::string windiag_stdout_reader(platform::OutputPipe pipe, std::size_t cap) {
    std::string out;
    std::array<char, 64 * 1024> buf{};
    for (;;) {
        auto n = pipe.read(buf.data(), buf.size());
        if (!n || *n == 0) break;
        // Reading goes on past the cap so the writer never blocks; keep drops to 0 once out is
        // full. With cap 10 and two 8-byte reads, 8 then 2 bytes are kept.
        const std::size_t keep = std::min(*n, cap - std::min(cap, out.size()));
        out.append(buf.data(), keep);
    }
    return out;
}

std::pair<std::string, json::Value> collect_windows_diagnostics(const WindiagRun& run) {
    const auto state = read_hklm_dword(kSmartAppControlKey, "VerifiedAndReputablePolicyState");
    // A missing value is stored as null.
    const json::Value smart_app_control = state ? json::Value(*state) : json::Value(nullptr);
    if (!run.program) return {"", failure("spawn: program not found", smart_app_control)};

    platform::SpawnSpec spec;
    spec.program = *run.program;
    spec.args = {"-NoProfile", "-NonInteractive", "-Command", std::string(kScript)};
    auto child = platform::spawn_with_output_pipe(spec);
    if (!child) return {"", failure("spawn: " + child.error().text, smart_app_control)};

    // The reader thread owns the pipe; its bytes come back through the
    // promise, so a reader still blocked on a pipe some grandchild keeps
    // open is left behind here instead of joined (the exit still waits for
    // it, as for every counted thread).
    auto bytes = std::make_shared<std::promise<std::string>>();
    auto output = bytes->get_future();
    // Shared pointers keep the pipe and promise alive in the reader's task even when this function
    // returns first.
    auto reading = start_background(
        "output reader", [pipe = std::make_shared<platform::OutputPipe>(std::move(child->output)), cap = run.output_cap,
                          bytes] { bytes->set_value(windiag_stdout_reader(std::move(*pipe), cap)); });
    // If the reader cannot start, the child is killed and reaped before returning.
    if (!reading) {
        (void)child->process.kill();
        (void)child->process.wait();
        return {"", failure("spawn: cannot start the output reader: " + reading.error().detail, smart_app_control)};
    }

    // One deadline bounds both the wait for exit and the wait for the output.
    const auto deadline = std::chrono::steady_clock::now() + run.deadline;
    const auto stop = [&] {
        (void)child->process.kill();
        (void)child->process.wait();
        return std::pair<std::string, json::Value>{"", failure("timeout", smart_app_control)};
    };
    for (;;) {
        // A try_wait error is handled like a timeout: the child is killed and the result is
        // "timeout".
        auto ended = child->process.try_wait();
        if (!ended) return stop();
        if (*ended) break;
        if (std::chrono::steady_clock::now() >= deadline) return stop();
        std::this_thread::sleep_for(run.poll);
    }
    // The child has ended; its output ends with it unless something it
    // started still holds the pipe: the same deadline bounds that wait.
    if (output.wait_until(deadline) != std::future_status::ready) return stop();
    // Invalid UTF-8 is replaced before parsing.
    const auto text = replace_invalid_utf8_subparts(output.get());

    auto [value, events_text] = parse_windiag_output(text);
    // Success carries supported and smart_app_control as the failures do.
    value["supported"] = true;
    value["smart_app_control"] = smart_app_control;
    return {redact_text(events_text), std::move(value)};
}

// Uses the located PowerShell with the default deadline, poll interval and cap.
std::pair<std::string, json::Value> collect_windows_diagnostics() {
    WindiagRun run;
    run.program = platform::find_powershell();
    return collect_windows_diagnostics(run);
}

} // namespace bm

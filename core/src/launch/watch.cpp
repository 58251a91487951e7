/*
 * Watches a just-launched game until its patch component signals through the ready or failed
 * event, the process exits, or a timeout passes. When the patch fails, the watcher logs the tail
 * of the client log for that launch, kills the game and starts it again. After the third failure,
 * or when a relaunch fails, it gives up. An exit before any signal is described by its exit code
 * and name and by the runtime libraries missing at that moment. That description is stored in the
 * launcher context and sent as an event. Events go through EventSink, which may be empty, and its
 * exceptions are swallowed.
 */
#include "launch/watch.hpp"

#include <array>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"
#include "launch/gamelogs.hpp"
#include "launch/runtime.hpp"
#include "platform/clock.hpp"
#include "services/context.hpp"
#include "services/log.hpp"

namespace bm {

namespace {

// Searched in a straight line by exit_code_name. Codes not listed here have no name.
constexpr std::array<std::pair<std::uint32_t, std::string_view>, 14> kExitNames{{
    {1, "EXIT_1"},
    {0x40010004, "DBG_TERMINATE_PROCESS"},
    {0xC0000005, "STATUS_ACCESS_VIOLATION"},
    {0xC000001D, "STATUS_ILLEGAL_INSTRUCTION"},
    {0xC0000022, "STATUS_ACCESS_DENIED"},
    {0xC000007B, "STATUS_INVALID_IMAGE_FORMAT"},
    {0xC00000FD, "STATUS_STACK_OVERFLOW"},
    {0xC0000135, "STATUS_DLL_NOT_FOUND"},
    {0xC0000139, "STATUS_ENTRYPOINT_NOT_FOUND"},
    {0xC0000142, "STATUS_DLL_INIT_FAILED"},
    {0xC0000374, "STATUS_HEAP_CORRUPTION"},
    {0xC0000409, "STATUS_STACK_BUFFER_OVERRUN"},
    {0xC0000417, "STATUS_INVALID_CRUNTIME_PARAMETER"},
    {0xC0000428, "STATUS_INVALID_IMAGE_HASH"},
}};

// An empty sink makes this a no-op. An exception thrown by the sink is dropped so the watcher
// keeps running.
void emit(const EventSink& sink, std::string_view event, const nlohmann::json& payload) {
    if (!sink) return;
    try {
        sink(event, payload);
    } catch (...) {
        // A window that cannot be reached changes nothing here.
    }
}

void log_patch_client_lines(const std::filesystem::path& game_dir, const std::string& marker, const WatchTimings& t) {
    const auto log_dir = game_log_dir();
    // Makes up to log_attempts reads, sleeping log_retry after each miss. With the defaults of 8
    // and 250 ms, that waits about 2 s before giving up.
    for (int attempt = 0; attempt < t.log_attempts; ++attempt) {
        if (auto text = read_patch_client_log(game_dir, log_dir, marker)) {
            const auto lines = split_lines(*text);
            const std::size_t first = lines.size() > 15 ? lines.size() - 15 : 0;
            for (std::size_t i = first; i < lines.size(); ++i)
                log_line(fmt::format("cl_client: {}", lines[i]));
            return;
        }
        std::this_thread::sleep_for(t.log_retry);
    }
    log_line("cl_client.log for this launch not found");
}

std::string join(const std::vector<std::string>& xs, std::string_view sep) {
    std::string out;
    for (const auto& x : xs) {
        // Puts the separator only between items, so an empty list gives "".
        if (!out.empty()) out += sep;
        out += x;
    }
    return out;
}

} // namespace

std::optional<std::string_view> exit_code_name(std::uint32_t code) {
    for (const auto& [c, n] : kExitNames) {
        if (c == code) return n;
    }
    return std::nullopt;
}

// nlohmann::json objects keep their keys in sorted order, so the record comes out sorted. A
// present code is written as eight upper-case hex digits, e.g. 1 becomes "0x00000001", and code
// and name are null when absent.
nlohmann::json game_exit_json(std::uint64_t alive_ms, std::uint64_t at, std::optional<std::uint32_t> code,
                              const std::vector<std::string>& missing) {
    nlohmann::json j = nlohmann::json::object();
    j["alive_ms"] = alive_ms;
    j["at"] = at;
    j["code"] = code ? nlohmann::json(fmt::format("0x{:08X}", *code)) : nlohmann::json(nullptr);
    j["missing"] = missing;
    const auto name = code ? exit_code_name(*code) : std::nullopt;
    j["name"] = name ? nlohmann::json(std::string(*name)) : nlohmann::json(nullptr);
    return j;
}

PatchSignal wait_patch_signal(const PatchEvents& events, platform::Process& process, std::chrono::milliseconds timeout,
                              std::chrono::milliseconds poll) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // Failed is checked before Ready, so it wins when both are set. Both events are checked
        // before the process exit, so a signal raised just before the game exits still counts.
        if (events.failed && events.failed->is_set()) return PatchSignal::Failed;
        if (events.ready && events.ready->is_set()) return PatchSignal::Ready;
        if (auto st = process.try_wait(); st && st->has_value()) return PatchSignal::Exited;
        // The deadline is checked only after one full round of checks, so even a zero timeout
        // looks at the events once.
        if (std::chrono::steady_clock::now() >= deadline) return PatchSignal::TimedOut;
        std::this_thread::sleep_for(poll);
    }
}

void watch_game_patch(const EventSink& sink, const Relauncher& relaunch, const std::filesystem::path& game_dir,
                      LaunchedGame game, const WatchTimings& t) {
    unsigned failures = 0;
    while (true) {
        if (!game.events) return;
        // The failed event's name identifies this launch's client log. It is copied here because
        // game is replaced on a retry.
        const std::string marker = game.events->failed_name;
        const auto started = std::chrono::steady_clock::now();
        const auto signal = wait_patch_signal(*game.events, game.process, t.patch_timeout, t.poll);

        switch (signal) {
        case PatchSignal::Ready: log_line("game patch ready"); return;
        case PatchSignal::TimedOut: log_line("game patch: no signal within 3 minutes"); return;
        case PatchSignal::Exited: {
            const auto seen = std::chrono::steady_clock::now();
            const auto alive_ms = platform::whole_ms(seen - started);
            const auto code = game.process.exit_code();
            const auto name = code ? exit_code_name(*code) : std::nullopt;
            const auto missing = find_missing_runtimes(game_dir);
            const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            log_line(fmt::format("game exited before the patch reported: exit={} ({}) after {:.1f}s; runtime "
                                 "missing: {}",
                                 code ? fmt::format("0x{:08X}", *code) : std::string("?"), name.value_or("-"), secs,
                                 missing.empty() ? std::string("none") : join(missing, ",")));
            const auto payload = game_exit_json(alive_ms, platform::unix_seconds(), code, missing);
            set_context("game_exit", payload);
            emit(sink, "game-exited-early", payload);
            return;
        }
        // Falls out of the switch into the retry code below. Every other signal ends the watcher.
        case PatchSignal::Failed: break;
        }

        ++failures;
        log_line(fmt::format("game patch failed to start (Client fixes: could not start), attempt {}", failures));
        log_patch_client_lines(game_dir, marker, t);
        (void)game.process.kill();
        (void)game.process.wait();

        // Three failures in total, so at most two relaunches, before the page is told the patch
        // failed.
        if (failures >= 3) {
            emit(sink, "game-patch-failed", nullptr);
            return;
        }
        // The payload is the number of failures so far, 1 or 2.
        emit(sink, "game-patch-retry", failures);
        std::this_thread::sleep_for(t.restart_pause);
        auto next = relaunch ? relaunch() : Result<LaunchedGame>(fail(CoreError::launch("no relaunch")));
        if (!next) {
            log_line(fmt::format("relaunch failed: {}", next.error().display()));
            emit(sink, "game-patch-failed", nullptr);
            return;
        }
        // The new launch brings its own events and process. The loop then waits on them the same
        // way.
        game = std::move(*next);
    }
}

void launch_watch_task(const EventSink& sink, const std::string& server_base_url, const std::string& token,
                       const std::filesystem::path& game_dir, LaunchedGame game, WatchTimings timings) {
    try {
        // The captured references stay valid because the lambda is used only inside this call. The
        // catch below keeps any exception from escaping the thread body.
        const Relauncher relaunch = [&] { return launch_game_process(server_base_url, token, game_dir); };
        watch_game_patch(sink, relaunch, game_dir, std::move(game), timings);
    } catch (...) {
        log_line("game watcher stopped by an unexpected error");
    }
}

} // namespace bm

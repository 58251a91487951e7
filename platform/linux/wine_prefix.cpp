// Making the game's Wine prefix: `wineboot -i` with a deadline.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/fs.hpp"
#include "platform/linux/spawn.hpp"
#include "platform/process.hpp"
#include "platform/windows_dirs.hpp"

namespace bm::platform {

namespace {

using Clock = std::chrono::steady_clock;

// A boot that failed answers the next caller at once for this long: the
// start right after a failed check must not wait on a hanging wineboot again.
constexpr auto kFailureKept = std::chrono::seconds(60);

CoreError wine_error(const std::filesystem::path& prefix, std::string_view what) {
    return CoreError::launch(fmt::format("Wine could not prepare the game's prefix {}: {}", prefix.string(), what));
}

// Creates the prefix folder and its parents; Wine fills it.
Status make_prefix_folder(const std::filesystem::path& prefix) {
    struct stat st {};
    if (::stat(prefix.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return fail(wine_error(prefix, "WINEPREFIX names a file, not a folder"));
    } else {
        std::filesystem::path made;
        for (const auto& part : prefix) {
            made /= part;
            if (::stat(made.c_str(), &st) == 0) {
                if (!S_ISDIR(st.st_mode))
                    return fail(wine_error(prefix, fmt::format("{} is a file, not a folder", made.string())));
                continue;
            }
            int err = fs_fault(FsOp::Mkdir, made);
            if (err == 0 && ::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) err = errno;
            if (err != 0) return fail(wine_error(prefix, std::generic_category().message(err)));
        }
    }
    int err = fs_fault(FsOp::Write, prefix);
    if (err == 0 && ::access(prefix.c_str(), W_OK) != 0) err = errno;
    if (err != 0) return fail(wine_error(prefix, std::generic_category().message(err)));
    return {};
}

// Runs `wineserver FLAG` for the prefix: -k ends whatever Wine still runs
// there after a wineboot that hung; -w waits until the prefix's server has
// ended. Either is given up on after `bound`.
void run_wineserver(const std::filesystem::path& wineserver, const std::filesystem::path& prefix, const char* flag,
                    std::chrono::seconds bound) {
    auto pid = detail::spawn_child({wineserver.string(), flag},
                                   detail::merged_environment({{"WINEPREFIX", prefix.string()}}), {});
    if (!pid) return;
    const auto deadline = Clock::now() + bound;
    int st = 0;
    while (::waitpid(*pid, &st, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            ::kill(-*pid, SIGKILL);
            ::waitpid(*pid, &st, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

Status boot(const std::filesystem::path& prefix, std::chrono::seconds timeout) {
    const auto wine = find_wine();
    if (!wine)
        return fail(CoreError::launch("Wine is not installed: the game is a Windows program and runs under "
                                      "Wine (Debian package wine)"));
    auto wineboot = find_on_path("wineboot");
    if (!wineboot) return fail(CoreError::launch("Wine is incomplete: wineboot was not found beside wine"));
    if (auto made = make_prefix_folder(prefix); !made) return made;

    // No Mono or Gecko prompts: nobody may be there to answer them, and the
    // game needs neither. No display either: Wine's English "configuration
    // is being updated" window would cover the launcher's page. Wine's
    // output goes nowhere: the server it starts outlives wineboot and must
    // not hold our output open.
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) return fail(wine_error(prefix, std::generic_category().message(errno)));
    auto environment =
        detail::merged_environment({{"WINEPREFIX", prefix.string()}, {"WINEDLLOVERRIDES", "mscoree,mshtml="}});
    std::erase_if(environment, [](const std::string& entry) {
        return entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=");
    });
    auto pid = detail::spawn_child({wineboot->string(), "-i"}, environment, {}, false, null_fd, null_fd, null_fd);
    ::close(null_fd);
    if (!pid) return fail(wine_error(prefix, "wineboot did not start: " + pid.error().text));

    const auto deadline = Clock::now() + timeout;
    int st = 0;
    while (true) {
        const int r = ::waitpid(*pid, &st, WNOHANG);
        if (r == *pid) break;
        if (r < 0 && errno != EINTR) return fail(wine_error(prefix, std::generic_category().message(errno)));
        if (Clock::now() >= deadline) {
            ::kill(-*pid, SIGKILL);
            while (::waitpid(*pid, &st, 0) < 0 && errno == EINTR) {}
            if (auto server = find_on_path("wineserver"))
                run_wineserver(*server, prefix, "-k", std::chrono::seconds(10));
            return fail(wine_error(prefix, fmt::format("wineboot did not finish within {} s", timeout.count())));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The boot's Wine services, which drew nothing, end a few seconds after
    // it; a game started meanwhile would join them and draw nothing either.
    if (auto server = find_on_path("wineserver")) run_wineserver(*server, prefix, "-w", std::chrono::seconds(30));
    const auto code = exit_code_from_wait_status(st);
    if (code != 0) return fail(wine_error(prefix, fmt::format("wineboot ended with exit code {}", code)));
    if (!wine_prefix_made(prefix)) return fail(wine_error(prefix, "wineboot ended without making it"));
    return {};
}

} // namespace

Result<std::filesystem::path> WineBoots::prepare(const std::filesystem::path& prefix, std::chrono::seconds timeout) {
    std::lock_guard lock(mutex_);
    if (wine_prefix_made(prefix)) return prefix;
    if (last_failure_ && last_failure_->prefix == prefix && Clock::now() - last_failure_->at < kFailureKept)
        return fail(last_failure_->error);
    auto booted = boot(prefix, timeout);
    if (!booted) {
        last_failure_ = Failure{prefix, Clock::now(), booted.error()};
        return fail(std::move(booted.error()));
    }
    last_failure_.reset();
    return prefix;
}

} // namespace bm::platform

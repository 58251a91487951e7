/*
 * Runs work on std::jthread threads and joins them all before returning, so a thread the system
 * will not start costs speed, not work. fan_out_each builds on fan_out, with an atomic counter
 * handing out indices. fan_out_side_by_side gives each index a thread of its own and reports the
 * refused ones.
 */
#include "base/fan_out.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace bm {

FanOut fan_out(std::size_t threads, const std::function<void()>& work, const ThreadStartRefusal& refuse) {
    FanOut out{.asked = std::max<std::size_t>(1, threads)};
    {
        std::vector<std::jthread> running;
        running.reserve(out.asked);
        for (std::size_t i = 0; i < out.asked; ++i) {
            // A refusal or a failed start ends the loop, and no later thread is tried.
            if (refuse && refuse(i)) break;
            try {
                running.emplace_back(work);
            } catch (const std::system_error&) {
                break;
            }
        }
        out.started = running.size();
    } // joins every thread
    if (out.started == 0) work();
    return out;
}

FanOut fan_out_each(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& each,
                    const ThreadStartRefusal& refuse) {
    if (count == 0) return FanOut{};
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        // fetch_add gives every index to exactly one thread, which keeps claiming until it draws
        // one at or past count. Example: count 3 with threads 8 starts 3 threads.
        for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1))
            each(i);
    };
    return fan_out(threads == 0 ? count : std::min(threads, count), work, refuse);
}

FanOut fan_out_side_by_side(std::size_t count, const std::function<void(std::size_t)>& each,
                            const std::function<void(std::size_t)>& refused, const std::function<void()>& meanwhile,
                            const ThreadStartRefusal& refuse) {
    FanOut out{.asked = count};
    std::vector<std::jthread> running;
    running.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        bool started = false;
        // Unlike fan_out, one refusal does not stop the later starts.
        if (!refuse || !refuse(i)) {
            try {
                running.emplace_back([&each, i] { each(i); });
                started = true;
            } catch (const std::system_error&) {}
        }
        if (!started && refused) refused(i);
    }
    out.started = running.size();
    // meanwhile runs while the started threads still work; they join when running is destroyed on
    // return.
    if (meanwhile) meanwhile();
    return out; // `running` joins every thread on the way out
}

} // namespace bm

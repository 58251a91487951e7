#pragma once
// The one way to spread work over threads and wait for all of it: a system
// that refuses a thread makes the work slower, never lost.

#include <cstddef>
#include <functional>

namespace bm {

// Asked before each thread starts; true refuses that thread as the system
// would. Empty: every start is tried for real.
using ThreadStartRefusal = std::function<bool(std::size_t index)>;

struct FanOut {
    std::size_t asked = 0;   // threads asked for
    std::size_t started = 0; // threads that ran the work (0: it ran on the caller's thread)
};

// Runs `work` on up to `threads` threads at once and joins them all. A thread
// that cannot start is skipped, so `work` must take its jobs from a shared
// source until none is left; when not even one starts, `work` runs on the
// caller's thread. `threads` of 0 counts as 1.
FanOut fan_out(std::size_t threads, const std::function<void()>& work, const ThreadStartRefusal& refuse = {});

// Calls `each(i)` for every i in [0, count) from up to `threads` threads at
// once (all of them when `threads` is 0), each index exactly once, and
// returns when all have been called.
FanOut fan_out_each(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& each,
                    const ThreadStartRefusal& refuse = {});

// Calls `each(i)` for every i in [0, count), each on a thread of its own and
// all at once, for work that means something only side by side (probes timed
// against one deadline, connections sharing one window): done later on
// another thread it would measure something else. An index whose thread
// cannot start is not run; `refused(i)` is called for it on the caller's
// thread instead. `meanwhile` runs on the caller's thread once every start
// was tried, before the joins.
FanOut fan_out_side_by_side(std::size_t count, const std::function<void(std::size_t)>& each,
                            const std::function<void(std::size_t)>& refused = {},
                            const std::function<void()>& meanwhile = {}, const ThreadStartRefusal& refuse = {});

} // namespace bm

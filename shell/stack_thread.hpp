#pragma once
// A thread with a stack of a chosen size (std::thread cannot set one).

#include <cstddef>
#include <functional>

#include "base/error.hpp"

namespace bm::shell {

// Runs `fn` on a new thread with a stack of `stack_bytes` and waits for it.
// Fails only when the thread cannot be created.
Status run_on_stack_thread(std::size_t stack_bytes, std::function<void()> fn);

} // namespace bm::shell

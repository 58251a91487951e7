#pragma once
// A new process context for what follows: an empty log and context, no
// recorded version or game headers, nothing remembered.

#include <memory>

#include "services/process.hpp"

namespace bm::test {

inline void fresh_process_context() { install_process_context(std::make_shared<ProcessContext>()); }

} // namespace bm::test

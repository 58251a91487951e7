#pragma once
// The error of a failed system call on a path, as every file operation of
// the platform layer reports it.

#include <filesystem>

#include "base/error.hpp"

namespace bm::platform {

inline CoreError io_at(const std::filesystem::path& p, int err) { return CoreError::io_at(err, p.native()); }

} // namespace bm::platform

#pragma once
// Fails the file operations a test names, where a fault cannot be made for
// real (the tests run as root, so permissions stop nothing). Linking this
// replaces the launcher's platform::fs_fault, which lets every operation run;
// only test executables link it.

#include <filesystem>
#include <functional>

#include "platform/fs.hpp"

namespace bm::test {

// An errno value to fail the operation with, or 0 to let it run. It may be
// called from any thread the code under test starts.
using FsFaultHook = std::function<int(platform::FsOp, const std::filesystem::path&)>;

// The faults of one test: none until set, none again once cleared or out of
// scope, so a test that stops half way leaves none behind. One at a time.
class FsFaults {
  public:
    FsFaults();
    explicit FsFaults(FsFaultHook hook);
    ~FsFaults();
    FsFaults(const FsFaults&) = delete;
    FsFaults& operator=(const FsFaults&) = delete;

    void set(FsFaultHook hook);
    void clear();
};

} // namespace bm::test

#pragma once
// The Wine prefix the Wine tests share. Under ctest one prefix serves the
// whole run (made and removed by tests/support/wine_prefix.sh as a fixture,
// named by BM_TEST_WINEPREFIX); a test binary run on its own makes one for
// its process at first use and removes it at exit.

#include <filesystem>

namespace bm::test {

// Points WINEPREFIX (and quiet Wine settings) of this process at the shared
// prefix, making it first when needed; false when it cannot be made.
bool use_test_wine_prefix();

// A file the tests build with the MinGW cross compiler, next to the test
// binaries.
std::filesystem::path windows_test_program(const char* name);

} // namespace bm::test

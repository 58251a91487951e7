// The thread starts that fail in the test executable: the one named by
// BM_TEST_THREAD_FAULT fails as a start without resources does, in place of
// the platform's definition, which lets every start run. Only
// brightmere_driven contains it.
#include <cerrno>
#include <cstdlib>

#include "platform/threads.hpp"

namespace bm::platform {

int thread_fault(std::string_view what) {
    const char* failing = std::getenv("BM_TEST_THREAD_FAULT");
    return failing != nullptr && what == failing ? EAGAIN : 0;
}

} // namespace bm::platform

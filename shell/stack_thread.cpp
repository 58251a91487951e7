/*
 * Runs a callable on a new POSIX thread with a caller-chosen stack size and blocks until it ends;
 * only setup or creation failures are reported, as I/O errors.
 */
#include "shell/stack_thread.hpp"

#include <pthread.h>

#include <fmt/format.h>

namespace bm::shell {

Status run_on_stack_thread(std::size_t stack_bytes, std::function<void()> fn) {
    pthread_attr_t attr;
    if (int e = pthread_attr_init(&attr); e != 0) return fail(CoreError::io_errno(e));
    int e = pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t tid{};
    // The thread gets the address of the local `fn`, which stays alive because pthread_join below
    // waits for the thread to finish.
    if (e == 0)
        e = pthread_create(
            &tid, &attr,
            [](void* p) -> void* {
                (*static_cast<std::function<void()>*>(p))();
                return nullptr;
            },
            &fn);
    pthread_attr_destroy(&attr);
    if (e != 0) return fail(CoreError::io_errno(e));
    pthread_join(tid, nullptr);
    return {};
}

} // namespace bm::shell

#include <cstdio>
#include <cstdlib>

#include "entry.hpp"

int main() {
    const int code = bm::app::run_entry();
    // Job workers and detached probes may still be running: end without
    // static destructors tearing down what they use.
    std::fflush(nullptr);
    std::_Exit(code);
}

// The launcher with its page driver attached: the test executable of the
// real-window road. Never installed, never shipped.
#include <cstdio>
#include <cstdlib>

#include "driven/page_driver.hpp"
#include "entry.hpp"

int main() {
    const int code = bm::app::run_entry(bm::shell::start_page_driver);
    std::fflush(nullptr);
    std::_Exit(code);
}

// The launcher with its page driver attached: the test executable of the
// real-window road. Never installed, never shipped.
#include <cstdio>
#include <cstdlib>

#include "driven/page_driver.hpp"
#include "entry.hpp"

int main() {
    const int code = bm::app::run_entry(bm::shell::start_page_driver);
    // Only the streams written to: flushing every stream takes stdin's lock
    // too, which the page driver holds while it waits for its next line, and
    // after an accepted update its input stays open for the restarted
    // launcher, so the launcher would never end.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

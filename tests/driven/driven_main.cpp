// The launcher with its page driver attached: the test executable of the
// real-window road. Never installed, never shipped.
#include "driven/page_driver.hpp"
#include "entry.hpp"

// It ends as the launcher does; after an accepted update its input stays
// open for the restarted launcher, whose driver then reads it.
int main() { bm::app::end_process(bm::app::run_entry(bm::shell::start_page_driver)); }

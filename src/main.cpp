/*
 * Runs the launcher, then ends the process with its exit code.
 */
#include "entry.hpp"

int main() { bm::app::end_process(bm::app::run_entry()); }

#include "entry.hpp"

namespace bm::app {

int run_entry() { return 0; }

} // namespace bm::app

#include "entry.hpp"

int main() { return bm::app::run_entry(); }

// Stands in for the desktop's browser / file manager: records what it was
// asked to open, one line per argument, in $BM_FAKE_OPENER_OUT.
#include <cstdlib>
#include <fstream>

int main(int argc, char** argv) {
    const char* out = std::getenv("BM_FAKE_OPENER_OUT");
    if (!out) return 1;
    std::ofstream f(out, std::ios::app);
    for (int i = 1; i < argc; ++i)
        f << argv[i] << "\n";
    return 0;
}

// Prints both fingerprint collectors' output on this machine, or on a fake
// sysroot: fp_dump [--root DIR] [--raw]. A developer's look at what the
// launcher would hash; --raw also shows collector 2's unhashed values.

#include "collectors.hpp"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

int main(int argc, char** argv) {
    std::string root = "/";
    bool raw = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--root") && i + 1 < argc) {
            root = argv[++i];
        } else if (!std::strcmp(argv[i], "--raw")) {
            raw = true;
        } else {
            std::fprintf(stderr, "usage: fp_dump [--root DIR] [--raw]\n");
            return 64;
        }
    }
    auto source = bm::fp::make_system_source(root, root == "/");
    static char values[8192], reasons[4096], json[16384], raw_text[32768];
    const int ok = bm::fp::collect1(*source, values, sizeof values, reasons, sizeof reasons);
    std::printf("collector 1 (%s)\nvalues:  %s\nreasons: %s\n", ok ? "ok" : "did not fit", values, reasons);
    auto record = std::make_unique<bm::fp::Fp2Record>();
    const auto length =
        bm::fp::collect2(*source, *record, json, sizeof json, raw ? raw_text : nullptr, raw ? sizeof raw_text : 0);
    std::printf("collector 2 (%u bytes)\n%s\n", length, json);
    if (raw) std::printf("raw: %s\n", raw_text);
    return ok && length ? 0 : 1;
}

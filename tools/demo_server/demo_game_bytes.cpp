// The demo game's client (demo_game.cpp, cross-built for Windows) as bytes of
// the stand-in, so the stand-in serves it wherever it runs.
#include <string_view>

asm(".section .rodata\n"
    ".balign 16\n"
    "bm_demo_game_exe_begin:\n"
    ".incbin \"" BM_DEMO_GAME_EXE "\"\n"
    "bm_demo_game_exe_end:\n"
    ".previous\n");

extern "C" const char bm_demo_game_exe_begin[];
extern "C" const char bm_demo_game_exe_end[];

namespace bm::demo {

std::string_view demo_game_client() {
    return {bm_demo_game_exe_begin, static_cast<std::size_t>(bm_demo_game_exe_end - bm_demo_game_exe_begin)};
}

} // namespace bm::demo

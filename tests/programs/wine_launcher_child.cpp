// Stands in for the launcher in the test that kills it: starts the Windows
// program argv[1] with a patch event named in its environment, the way a
// launch does, writes the Linux process id of the agent it started to argv[2]
// and then waits to be killed.
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <string>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "platform/named_event.hpp"
#include "platform/process.hpp"

namespace {

// The first child of `parent` found in /proc, or 0.
int child_of(int parent) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return 0;
    int found = 0;
    while (dirent* e = ::readdir(proc)) {
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string text;
        if (!std::getline(stat, text)) continue;
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        int ppid = 0;
        char state = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent && state != 'Z') {
            found = std::atoi(e->d_name);
            break;
        }
    }
    ::closedir(proc);
    return found;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    // Named as the launcher names its events: process ids repeat (at once in
    // a PID namespace of its own), and a predecessor killed like this one
    // left its name behind.
    const std::string name = fmt::format("Local\\BmAgentTest-{}-{}-ready", ::getpid(), bm::platform::unix_nanos());
    auto event = bm::platform::create_named_event(name);
    if (!event) return 3;
    // The test ends this process with SIGKILL, which unlinks nothing; the
    // agent is handed the event itself, so its name can go now.
    bm::platform::unlink_created_named_events();
    auto game = bm::platform::spawn_process(
        {.program = argv[1],
         .env_overlay = {{"CL_CLIENT_FIXES_READY_EVENT", name}, {"FAKE_GAME_SCRIPT", "hang"}},
         .cwd = std::filesystem::path(argv[1]).parent_path()});
    if (!game) {
        std::fprintf(stderr, "%s\n", game.error().display().c_str());
        return 4;
    }
    // The start returns once the agent has started the game: it is our
    // child by then.
    const int agent = child_of(::getpid());
    {
        std::ofstream out(std::string(argv[2]) + ".part");
        out << agent << "\n";
    }
    std::filesystem::rename(std::string(argv[2]) + ".part", argv[2]);
    while (true)
        ::pause();
}

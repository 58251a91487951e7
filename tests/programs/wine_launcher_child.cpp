// Stands in for the launcher in the test that kills it: starts the Windows
// program argv[1] with a patch event named in its environment, the way a
// launch does, writes the Linux process id of the agent it started to argv[2]
// and then waits to be killed.
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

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

int wait_for_child(int parent) {
    for (int i = 0; i < 500; ++i) {
        if (const int pid = child_of(parent)) return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string name = "Local\\BmAgentTest-" + std::to_string(::getpid()) + "-ready";
    auto event = bm::platform::create_named_event(name);
    if (!event) return 3;
    auto game = bm::platform::spawn_process(
        {.program = argv[1],
         .env_overlay = {{"CL_CLIENT_FIXES_READY_EVENT", name}, {"FAKE_GAME_SCRIPT", "hang"}},
         .cwd = std::filesystem::path(argv[1]).parent_path()});
    if (!game) return 4;
    const int agent = wait_for_child(::getpid());
    {
        std::ofstream out(std::string(argv[2]) + ".part");
        out << agent << "\n";
    }
    std::filesystem::rename(std::string(argv[2]) + ".part", argv[2]);
    while (true)
        ::pause();
}

// Drives the session-token store from the command line, so tests can run it
// inside a private D-Bus session with its own keyring:
//   secret_entry_tool open|get|set TOKEN|clear|memory
//   secret_entry_tool bounded-set MS   a set whose calls are bounded at MS,
//       then a read, then how many callbacks were left on this thread's
//       (the default) main context, as a window's main loop would run them
// Prints the outcome on standard output; exit code 0 unless usage is wrong.
#include <chrono>
#include <cstdio>
#include <string>

#include <glib.h>

#include "server/tokenstore.hpp"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string cmd = argv[1];
    if (cmd == "kind") {
        auto store = bm::open_token_store();
        std::puts(dynamic_cast<bm::MemoryTokenStore*>(store.get()) ? "memory" : "credential");
        return 0;
    }
    if (cmd == "bounded-set" && argc == 3) {
        const std::chrono::milliseconds bound(std::stoi(argv[2]));
        auto entry = bm::platform::SecretEntry::open(bm::kTokenService, bm::kTokenAccount, bound);
        if (!entry) {
            std::printf("open failed: %s\n", entry.error().c_str());
            return 0;
        }
        auto r = entry->write("tok");
        std::printf("%s\n", r ? "ok" : ("error: " + r.error()).c_str());
        // The store answers in order: whatever the set left behind has
        // arrived once the read is answered.
        (void)entry->read();
        int left = 0;
        while (g_main_context_iteration(nullptr, FALSE))
            ++left;
        std::printf("left on the main context: %d\n", left);
        return 0;
    }
    auto entry = bm::open_session_token_entry();
    if (!entry) {
        std::printf("open failed: %s\n", entry.error().c_str());
        return 0;
    }
    bm::CredentialTokenStore store(std::move(*entry));
    if (cmd == "get") {
        auto t = store.get();
        std::printf("%s\n", t ? ("token=" + *t).c_str() : "none");
    } else if (cmd == "set" && argc == 3) {
        auto r = store.set(argv[2]);
        std::printf("%s\n", r ? "ok" : ("error: " + r.error()).c_str());
    } else if (cmd == "clear") {
        auto r = store.clear();
        std::printf("%s\n", r ? "ok" : ("error: " + r.error()).c_str());
    } else {
        return 2;
    }
    return 0;
}

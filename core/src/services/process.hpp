#pragma once
// The process context: everything the launcher keeps for the whole run
// outside the application state, owned by one object. The entry builds it
// before anything else and installs it; each test case of a test binary
// runs in a fresh one, so no case inherits another's log, context sections,
// request headers or memories.
//
// Code deep in the modules reaches the installed context without being
// handed it (the log has some sixty callers); an API client keeps the one it
// was built in.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/system_facts.hpp"
#include "platform/windows_dirs.hpp"
#include "services/context.hpp"
#include "services/log.hpp"
#include "services/request_identity.hpp"

namespace bm {

class ProcessContext {
  public:
    ProcessContext() = default;
    ProcessContext(const ProcessContext&) = delete;
    ProcessContext& operator=(const ProcessContext&) = delete;

    Log log;
    // Written to the log's folder.
    ContextSections sections{log};
    RequestIdentity identity;
    // The boots of the game's Wine prefix: one at a time, a failure
    // answered again for a while.
    platform::WineBoots wine_boots;
    // Set the first time a runtime installer run returns an exit code;
    // never cleared.
    std::atomic<bool> runtime_install_ran{false};

    // The primary monitor's size, as the window shell last learnt it (a
    // report is built on a worker thread, which may not ask the toolkit).
    void set_primary_screen_size(std::optional<platform::ScreenSize> size);
    std::optional<platform::ScreenSize> primary_screen_size() const;

  private:
    mutable std::mutex screen_mutex_;
    std::optional<platform::ScreenSize> screen_;
};

// The installed context; a new one is installed on first use when none was.
// The pointer keeps it alive for as long as the caller holds it.
std::shared_ptr<ProcessContext> process_context();
// Makes `context` the one every later process_context() call gets.
void install_process_context(std::shared_ptr<ProcessContext> context);

} // namespace bm

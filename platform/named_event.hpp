#pragma once
// Named manual-reset events that another process can signal by name.
//
// Windows notion                 -> here
// CreateEventW("Local\X", manual reset, not signalled)
//                                -> POSIX named semaphore "/X" with value 0
// SetEvent                       -> sem_post (the value only ever grows)
// "is it signalled" (wait 0 ms)  -> sem_getvalue > 0
// the kernel object outliving its last handle is not a thing on Windows; a
// semaphore name stays until unlinked, so every name this process created is
// unlinked when the process ends normally.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace bm::platform {

class NamedEvent {
  public:
    virtual ~NamedEvent() = default;
    virtual bool is_set() const = 0;
    virtual bool set() = 0;
    virtual const std::string& name() const = 0;
};

// Creates a new event (an existing one of that name is an error). The
// handle stays valid while the caller holds it.
std::shared_ptr<NamedEvent> create_named_event(std::string_view name);
// Opens an event another process created (for a game, or a test standing in
// for one).
std::shared_ptr<NamedEvent> open_named_event(std::string_view name);

// "Local\X" -> "/X"; any other '\' or '/' becomes '_'.
std::string named_event_os_name(std::string_view name);

} // namespace bm::platform

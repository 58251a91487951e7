#pragma once
// Named manual-reset events that another process can signal by name.
//
// Windows notion                 -> here
// CreateEventW("Local\X", manual reset, not signalled)
//                                -> POSIX named semaphore "/X" with value 0
// SetEvent                       -> sem_post (the value only ever grows)
// "is it signalled" (wait 0 ms)  -> sem_getvalue > 0
// the kernel object outliving its last handle is not a thing on Windows; a
// semaphore name stays until unlinked, so the names this process created are
// unlinked on its way out, and names of processes that are gone are swept by
// the next one that creates events of the same kind.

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

// Unlinks every name this process created; handles already open (here or in
// a game) stay usable. For the way out: the launcher ends with _Exit, which
// runs no static destructor.
void unlink_created_named_events();
// Unlinks the names "{prefix}{pid}-..." whose process `pid` is gone (killed,
// crashed): `prefix` as given to create_named_event, e.g. "Local\Game-".
// Returns how many were removed.
int unlink_stale_named_events(std::string_view prefix);

} // namespace bm::platform

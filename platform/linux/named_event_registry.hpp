#pragma once
// Inside the Linux layer: the events this process created, so that a Windows
// program started later under Wine can be given the same events in its
// prefix (see wine_agent.hpp).

#include <memory>
#include <string_view>

#include "platform/named_event.hpp"

namespace bm::platform::detail {

// The event this process created by that name while someone still holds it;
// none otherwise.
std::shared_ptr<NamedEvent> created_event(std::string_view name);
// Keeps `owner` alive for as long as the event itself is held.
void tie_to_event(NamedEvent& event, std::shared_ptr<void> owner);

} // namespace bm::platform::detail

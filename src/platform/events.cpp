/*
 * Looks up an event's route by scanning kEventRoutes for its name, giving null when no route has
 * that name.
 */
#include "platform/events.hpp"

namespace novra::platform {

const EventRoute* find_event_route(std::string_view name) {
  for (const auto& route : kEventRoutes)
    if (route.name == name) return &route;
  return nullptr;
}

}  // namespace novra::platform

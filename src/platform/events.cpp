#include "commands/events.hpp"

namespace novra::commands {

const EventRoute* find_event_route(std::string_view name) {
  for (const auto& route : kEventRoutes)
    if (route.name == name) return &route;
  return nullptr;
}

}  // namespace novra::commands

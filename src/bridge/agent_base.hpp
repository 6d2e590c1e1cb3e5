// Where a bridge agent lives: the base address of its conversation paths,
// derived from the send endpoint that agents.json holds for it, and the
// address of the per-agent account calls (the signed-in bridge, or the ZURA
// service for a hired agent with a composite id).
#pragma once

#include <string>
#include <string_view>

#include "result.hpp"

namespace novra::bridge {

// The agent's paths ("/topics", "/read", "/history", ...) are appended to
// `base`; `origin` (scheme and authority) resolves relative file addresses.
struct AgentBase {
  std::string base;
  std::string origin;
};

// The first agent of agents.json with exactly this id, whose connector is
// "http" with a URL ending in "/send". Reads only; sends nothing.
Result<AgentBase> bridge_agent_base(std::string_view agent_id);

// The base address of the per-agent account calls and the id to put into
// their path.
struct ServiceBase {
  std::string base;
  std::string agent_id;
};

// "zura~{hire}~{id}" (both parts non-empty) goes to the ZURA service with
// {id}; every other id goes unchanged to the bridge of session.json.
Result<ServiceBase> agent_service_base(std::string_view agent_id);

// For a hired agent's id, installs the thread's ZURA route (so that the
// request carries the hired agent's token) and clears it again when the
// scope ends, on every path.
class ZuraRouteScope {
 public:
  explicit ZuraRouteScope(const std::string& agent_id);
  ~ZuraRouteScope();
  ZuraRouteScope(const ZuraRouteScope&) = delete;
  ZuraRouteScope& operator=(const ZuraRouteScope&) = delete;

 private:
  bool routed_;
};

}  // namespace novra::bridge

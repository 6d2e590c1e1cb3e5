/*
 * Keeps a stack of route tokens for each thread and a count of open routes across all threads.
 * is_hired_agent_id pushes a token, route_clear pops it, and session_token_for_route reads the
 * top, using the current sign-in when the stack is empty.
 */
#include "zura/route.hpp"

#include <atomic>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/registry.hpp"
#include "zura/session.hpp"

namespace novra::zura {
namespace {

thread_local std::vector<std::string> t_routes;
std::atomic<int> g_open{0};

}  // namespace

bool is_hired_agent_id(const std::string& agent_id) {
  if (!agent_id.starts_with(kHiredPrefix)) return false;
  std::string_view id = agent_id;
  auto slash = id.find('/');
  // "zura~a/b" is looked up as "zura~a", while an id that ends in "/" is looked up whole.
  if (slash != std::string_view::npos && slash + 1 != id.size()) id = id.substr(0, slash);
  std::string token;
  if (auto list = agents::list_agents()) {
    for (const auto& a : *list) {
      if (a.id != id) continue;
      token = a.connector.token.value_or("");
      break;
    }
  }
  // An empty token is pushed as well, so every true answer pairs with one route_clear, and the
  // lookup refuses instead of using the sign-in.
  t_routes.push_back(std::move(token));
  ++g_open;
  return true;
}

void route_clear() {
  if (t_routes.empty()) return;
  t_routes.pop_back();
  --g_open;
}

Result<std::string> session_token_for_route() {
  if (!t_routes.empty()) {
    if (t_routes.back().empty()) return fail("Вход в ZURA сменился — откройте агента заново");
    return t_routes.back();
  }
  auto session = TRY(load_session());
  if (!session || session_token(*session).empty()) return fail("Войдите в ZURA");
  return session_token(*session);
}

int open_routes() { return g_open.load(); }

}  // namespace novra::zura

/*
 * Resolves an agent id to addresses: the conversation base is the agent's http connector URL with
 * "/send" removed, and the account-call base is either the ZURA service for a composite hired id
 * or the stored bridge session. ZuraRouteScope ties clearing of the thread's ZURA route to the end
 * of a scope.
 */
#include "bridge/agent_base.hpp"

#include "agents/registry.hpp"
#include "bridge/neighbours.hpp"
#include "bridge/session_file.hpp"
#include "http/client.hpp"

namespace novra::bridge {

namespace {

constexpr std::string_view kSendSuffix = "/send";
constexpr std::string_view kHiredPrefix = "zura~";

}  // namespace

Result<AgentBase> bridge_agent_base(std::string_view agent_id) {
  auto list = TRY(agents::list_agents());
  const model::Agent* found = nullptr;
  for (const auto& a : list) {
    if (a.id == agent_id) {
      found = &a;
      break;
    }
  }
  if (!found) return fail("Агент '" + std::string(agent_id) + "' не найден");
  if (found->connector.kind != "http") return fail("Темы доступны только для агентов моста");
  if (!found->connector.url) return fail("У агента нет url коннектора");
  const std::string& url = *found->connector.url;
  if (!url.ends_with(kSendSuffix)) return fail("Неподдерживаемый формат url агента");
  auto origin = http::url_origin(url);
  if (!origin) return fail("Не удалось определить origin");
  return AgentBase{url.substr(0, url.size() - kSendSuffix.size()), std::move(*origin)};
}

Result<ServiceBase> agent_service_base(std::string_view agent_id) {
  // "zura~h~id" yields "id". "zura~~id", "zura~h~" or an id without a second '~' fall through to
  // the session bridge with the full id unchanged.
  if (agent_id.starts_with(kHiredPrefix)) {
    std::string_view rest = agent_id.substr(kHiredPrefix.size());
    auto tilde = rest.find('~');
    if (tilde != std::string_view::npos && tilde != 0 && tilde + 1 != rest.size())
      return ServiceBase{zura_base_url(), std::string(rest.substr(tilde + 1))};
  }
  auto session = TRY(load_bridge_session());
  return ServiceBase{std::move(session.bridge_url), std::string(agent_id)};
}

// Only records whether the id is a hired one; the destructor clears the route only in that case.
ZuraRouteScope::ZuraRouteScope(const std::string& agent_id) : routed_(zura_is_hired_agent_id(agent_id)) {}

ZuraRouteScope::~ZuraRouteScope() {
  if (routed_) zura_route_clear();
}

}  // namespace novra::bridge

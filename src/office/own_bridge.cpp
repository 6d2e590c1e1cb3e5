/*
 * Chooses between the own bridge and the signed-in one, and sends requests to the own bridge.
 * office_local_ready returns nothing whenever a session is stored, and otherwise maps host mode's
 * owner access: none to nothing, not yet to the starting text, access to the base address and key.
 * own_bridge_for_turn_keys reads the same access but ignores the session.
 */
#include "office/own_bridge.hpp"

#include <nlohmann/json.hpp>

#include "bridge/neighbours.hpp"

namespace novra::office {

const char* const kOfficeStartingText = turns::kOfficeStarting;

Result<std::optional<OwnBridge>> office_local_ready() {
  if (bridge::bridge_session_stored()) return std::optional<OwnBridge>();
  bridge::OwnerAccess access = bridge::host_owner_access();
  switch (access.kind) {
    case bridge::OwnerAccessKind::None:
      return std::optional<OwnBridge>();
    case bridge::OwnerAccessKind::NotYet:
      return fail(kOfficeStartingText);
    case bridge::OwnerAccessKind::Access:
      break;
  }
  return std::optional<OwnBridge>(OwnBridge{std::move(access.base_url), std::move(access.key)});
}

Result<bridge::BridgeAnswer> own_bridge_request(const std::string& method, const std::string& url,
                                                const std::optional<nlohmann::json>& body, const std::string& key,
                                                std::chrono::seconds timeout) {
  std::optional<std::string> text;
  // A missing body sends no text; a present one, even JSON null, is sent serialized.
  if (body) text = body->dump();
  auto answer = TRY(turns::own_bridge_request(method, url, std::move(text), key, timeout));
  return bridge::bridge_answer_of(answer);
}

std::optional<turns::OwnBridgeAccess> own_bridge_for_turn_keys() {
  bridge::OwnerAccess access = bridge::host_owner_access();
  if (access.kind != bridge::OwnerAccessKind::Access) return std::nullopt;
  return turns::OwnBridgeAccess{std::move(access.base_url), std::move(access.key)};
}

}  // namespace novra::office

/*
 * Addresses and requests for this computer's own bridge. own_bridge_running and own_bridge_state
 * both reduce host_owner_access (already limited to loopback) to a base URL and owner key;
 * office_local_ready prefers a stored session and only then asks host mode. own_bridge_exchange
 * sends the actual request with one shared client, and own_bridge_request wraps it, replacing any
 * transport failure with kOfficeStartingText.
 */
#include "bridge/own_bridge.hpp"

#include <nlohmann/json.hpp>

#include "bridge/neighbours.hpp"
#include "bridge/session_file.hpp"
#include "http/client.hpp"

namespace novra::bridge {

const char* const kOfficeStartingText =
    "Офис на этом компьютере ещё запускается. Подождите несколько секунд и попробуйте снова";

std::string own_bridge_address(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

std::optional<OwnBridge> own_bridge_running() {
  OwnerAccess access = host_owner_access();
  if (access.kind != OwnerAccessKind::Access) return std::nullopt;
  return OwnBridge{std::move(access.base_url), std::move(access.key)};
}

Result<std::optional<OwnBridge>> office_local_ready() {
  // A stored session means the caller uses it, so host mode is not asked at all.
  if (bridge_session_stored()) return std::optional<OwnBridge>();
  return own_bridge_state();
}

Result<std::optional<OwnBridge>> own_bridge_state() {
  OwnerAccess access = host_owner_access();
  switch (access.kind) {
    case OwnerAccessKind::None:
      return std::optional<OwnBridge>();
    case OwnerAccessKind::NotYet:
      // Host mode exists but its bridge is not confirmed: an error rather than an empty answer, so
      // callers report "starting" instead of "no own bridge".
      return fail(kOfficeStartingText);
    case OwnerAccessKind::Access:
      break;
  }
  return std::optional<OwnBridge>(OwnBridge{std::move(access.base_url), std::move(access.key)});
}

Result<BridgeAnswer> own_bridge_request(const std::string& method, const std::string& url,
                                        const std::optional<nlohmann::json>& body, const std::string& key,
                                        std::chrono::seconds timeout) {
  auto answer = own_bridge_exchange(method, url, body, key, timeout);
  // The transport's own message is dropped here; callers wanting it use own_bridge_exchange.
  if (!answer) return fail(kOfficeStartingText);
  return std::move(*answer);
}

http::Request own_bridge_file_get(const std::string& url, const std::string& key, std::chrono::seconds timeout) {
  // Only URL, bearer header and timeout are set; the caller sends it with a streaming client of
  // its own.
  http::Request request;
  request.url = url;
  request.headers.push_back({"Authorization", "Bearer " + key});
  request.timeout = timeout;
  return request;
}

std::expected<BridgeAnswer, std::string> own_bridge_exchange(const std::string& method, const std::string& url,
                                                             const std::optional<nlohmann::json>& body,
                                                             const std::string& key, std::chrono::seconds timeout) {
  // The own bridge is on loopback and asked often (office calls, turn
  // keys): connections are kept per thread for the next request.
  static const http::Client client(http::ClientOptions{.connect_timeout = std::chrono::milliseconds(3000),
                                                       .follow_redirects = false,
                                                       .reuse_connections = true});
  http::Request request;
  request.method = method;
  request.url = url;
  request.headers.push_back({"Authorization", "Bearer " + key});
  if (body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = body->dump();
  }
  request.timeout = timeout;
  // Only a transport failure becomes the error; any HTTP status, including 4xx and 5xx, is passed
  // to bridge_answer_of as an answer.
  auto outcome = client.send(request);
  if (!outcome) return std::unexpected(outcome.error().message);
  return bridge_answer_of(*outcome);
}

}  // namespace novra::bridge

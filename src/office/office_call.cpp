#include "office/office_call.hpp"

#include <nlohmann/json.hpp>

#include "bridge/account_generation.hpp"
#include "bridge/bridge_requests.hpp"
#include "bridge/guarded_calls.hpp"
#include "bridge/own_bridge.hpp"
#include "bridge/shared_clients.hpp"
#include "model/json_reader.hpp"
#include "model/unicode.hpp"
#include "office/whitelist.hpp"

namespace novra::office {

using json = nlohmann::json;

namespace {

// The office is asked many small things in a row (lists, counters, marks):
// its requests keep their connection to the bridge for the next one, on
// each thread, instead of opening one per request as other bridge requests
// do. Otherwise as the shared bridge client: the entrance's connect
// time-out, redirects without the token.
const http::Client& office_client() {
  static const http::Client client([] {
    http::ClientOptions o = bridge::http_agent().options();
    o.reuse_connections = true;
    return o;
  }());
  return client;
}

}  // namespace

json office_response(int status, std::string_view body) {
  if (auto parsed = model::parse_json(body)) return json{{"body", std::move(*parsed)}, {"status", status}};
  json reply = {{"body", json::object()}, {"status", status}};
  if (!model::is_blank(body)) reply["badBody"] = true;
  return reply;
}

Result<json> office_call(const std::string& method, const std::string& path, const std::optional<json>& body) {
  TRY_STATUS(office_request_allowed(method, path));

  if (auto own = TRY(bridge::office_local_ready())) {
    // No account guard here: with nobody signed in there is no account whose
    // change could make this answer stale.
    auto answer = TRY(bridge::own_bridge_request(method, own->base_url + path, body, own->owner_key, std::chrono::seconds(30)));
    return office_response(answer.status, answer.body);
  }

  bridge::OperationScope scope;
  bridge::BridgeSessionFields session = TRY(bridge::session_for_operation());
  std::string url = session.bridge_url + path;
  TRY_STATUS(bridge::ensure_account_unchanged());
  auto answer =
      TRY(bridge::bridge_send_with_session(method, url, body, true, session.session_token, session, &office_client()));
  return office_response(answer.status, answer.body);
}

}  // namespace novra::office

/*
 * Sends the app's error reports to the bridge by one of two routes, chosen from the stored
 * session. A connection-link session posts batches to "/app-errors", adding a login type and the
 * device id to each report. Any other session posts everything at once to an address holding the
 * session token, and refreshes the token once on 401. Both routes run inside guarded_session_frame
 * and turn each HTTP outcome into a status through delivered, so connection failures and bridge
 * refusals both become one text.
 */
#include "office/error_reports.hpp"

#include <nlohmann/json.hpp>

#include "bridge/bridge_entrances.hpp"
#include "bridge/bridge_requests.hpp"
#include "bridge/guarded_calls.hpp"
#include "bridge/session_refresh.hpp"
#include "bridge/shared_clients.hpp"
#include "bridge/text_util.hpp"
#include "office/stored_session.hpp"
#include "shell/device_id.hpp"

namespace novra::office {

using json = nlohmann::json;

namespace {

constexpr auto kReportTimeout = std::chrono::seconds(30);
constexpr std::size_t kBatch = 20;

http::Request json_post(std::string_view url, std::string body) {
  http::Request r = bridge::bridge_post(url);
  r.timeout = kReportTimeout;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

// A failed delivery as its text. `bridge_url` stands for the address in
// every text: the address asked may hold the session token.
Status delivered(const http::Outcome& outcome, const std::string& bridge_url) {
  if (!outcome) {
    // A failover text from the entrance logic is preferred over the generic connection message.
    if (auto text = bridge::entrance_failover(outcome.error(), bridge_url)) return fail(*text);
    return fail("Не удалось соединиться с мостом: " + outcome.error().message);
  }
  // Any status of 400 or above is a refusal, and its message is built from the bridge's status and
  // body.
  if (outcome->status >= 400) {
    bridge::BridgeAnswer answer = bridge::bridge_answer_of(*outcome);
    return fail(bridge::bridge_error_message(answer.status, answer.body));
  }
  return {};
}

// A connection-link session; a file that cannot be read counts as none.
bool link_session() {
  auto session = stored_session_json();
  if (!session || !session->is_object()) return false;
  auto link = session->find("link");
  return link != session->end() && link->is_boolean() && link->get<bool>();
}

Result<json> send_by_link(const std::string& bridge_url, const std::string& device, const json& reports) {
  std::vector<json> list;
  if (reports.is_array()) {
    // Each report is a copy, so the caller's array is untouched. Non-object entries go through as
    // they are; a reports value that is not an array sends nothing and still answers ok.
    for (json report : reports) {
      if (report.is_object()) {
        report["loginType"] = "novra";
        if (!report.contains("deviceId") && !device.empty()) report["deviceId"] = device;
      }
      list.push_back(std::move(report));
    }
  }
  std::string url = bridge_url + "/app-errors";
  // Example: 45 reports go out as 20, 20 and 5. The first refused batch stops the loop, and the
  // batches before it stay delivered.
  for (std::size_t at = 0; at < list.size(); at += kBatch) {
    json batch = json::array();
    for (std::size_t i = at; i < list.size() && i < at + kBatch; ++i) batch.push_back(list[i]);
    TRY_STATUS(delivered(bridge::http_agent().send(json_post(url, json{{"reports", batch}}.dump())), bridge_url));
  }
  return json{{"ok", true}};
}

Result<json> send_with_token(const std::string& bridge_url, const std::string& token, const std::string& device,
                             const json& reports) {
  std::string body = json{{"reports", reports}}.dump();
  auto outcome = bridge::http_agent().send(app_reports_request(bridge_url, device, body, token));
  // Only a 401 leads to one refresh and one retry with the fresh token. A failed refresh returns
  // its own error, and a second 401 becomes a refusal text.
  if (outcome && outcome->status == 401) {
    std::string fresh = TRY(bridge::refresh_bridge_session(token));
    outcome = bridge::http_agent().send(app_reports_request(bridge_url, device, body, fresh));
  }
  TRY_STATUS(delivered(outcome, bridge_url));
  return json{{"ok", true}};
}

}  // namespace

http::Request app_reports_request(std::string_view bridge_url, std::string_view device_id, std::string body,
                                  std::string_view session_token) {
  // The token is percent-encoded as a single path segment.
  http::Request r = json_post(bridge::trim_trailing_slashes(bridge_url) + "/app/" +
                                  bridge::percent_encode_segment(session_token) + "/reports",
                              std::move(body));
  // The device header is left out when no device id could be read.
  if (!device_id.empty()) r.headers.emplace_back("X-Device-Token", std::string(device_id));
  return r;
}

Result<json> bridge_send_error_reports(const json& reports) {
  return bridge::guarded_session_frame([&](const bridge::BridgeAddressToken& session) -> Result<json> {
    std::string device = device_id().value_or("");
    // The route is decided per call from the stored session file, read inside the guarded frame.
    if (link_session()) return send_by_link(session.bridge_url, device, reports);
    return send_with_token(session.bridge_url, session.session_token, device, reports);
  });
}

}  // namespace novra::office

/*
 * Builds the employee-management addresses and bodies and sends each request through
 * employees_call. employees_call runs guarded_session_frame's account checks, then one
 * bridge_call_status_body request to an address built from that session's bridge URL. Addresses
 * are made by list_url or small lambdas, so the URL is only formed once the checks have passed.
 * The three PUT commands share employee_put and differ only in their action segment and body.
 */
#include "office/employees.hpp"

#include <nlohmann/json.hpp>

#include "bridge/bridge_requests.hpp"
#include "bridge/guarded_calls.hpp"
#include "bridge/text_util.hpp"

namespace novra::office {

using json = nlohmann::json;

namespace {

// The account checks, then one pass-through request to `url_of(bridgeUrl)`.
template <class UrlOf>
Result<json> employees_call(std::string_view method, UrlOf url_of, const std::optional<json>& body) {
  return bridge::guarded_session_frame([&](const bridge::BridgeAddressToken& session) {
    // The body is passed through untouched; a GET or DELETE passes nullopt.
    return bridge::bridge_call_status_body(method, url_of(session.bridge_url), body);
  });
}

Result<json> employee_put(const std::string& login, std::string_view action, json body) {
  // The lambda holds login by reference; it runs during employees_call, while login is still
  // alive.
  return employees_call(
      "PUT", [&](const std::string& base) { return employee_url(base, login, action); }, body);
}

std::string list_url(const std::string& base) { return bridge::trim_trailing_slashes(base) + "/api/employees"; }

}  // namespace

std::string employee_url(std::string_view bridge_url, std::string_view login, std::string_view action) {
  std::string url = bridge::trim_trailing_slashes(bridge_url) + "/api/employees/" + bridge::percent_encode_segment(login);
  // The action is appended as given; an empty action, as delete passes, leaves the bare login
  // address.
  if (!action.empty()) url += "/" + std::string(action);
  return url;
}

json employee_agents_body(const std::vector<std::string>& agents, bool all_agents) {
  return json{{"agents", agents}, {"allAgents", all_agents}};
}

Result<json> bridge_employees_list() { return employees_call("GET", list_url, std::nullopt); }

Result<json> bridge_employee_create(const std::string& login, const std::string& password,
                                    const std::vector<std::string>& agents, bool all_agents,
                                    const std::optional<std::string>& email) {
  json body = employee_agents_body(agents, all_agents);
  body["login"] = login;
  body["password"] = password;
  // An absent or empty email is left out of the body.
  if (email && !email->empty()) body["email"] = *email;
  return employees_call("POST", list_url, body);
}

Result<json> bridge_employee_delete(const std::string& login) {
  return employees_call(
      "DELETE", [&](const std::string& base) { return employee_url(base, login, ""); }, std::nullopt);
}

Result<json> bridge_employee_set_agents(const std::string& login, const std::vector<std::string>& agents,
                                        bool all_agents) {
  return employee_put(login, "agents", employee_agents_body(agents, all_agents));
}

Result<json> bridge_employee_set_disabled(const std::string& login, bool disabled) {
  return employee_put(login, "disabled", json{{"disabled", disabled}});
}

Result<json> bridge_employee_set_password(const std::string& login, const std::string& password) {
  return employee_put(login, "password", json{{"password", password}});
}

}  // namespace novra::office

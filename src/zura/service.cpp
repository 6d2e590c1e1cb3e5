/*
 * Builds the service's URLs and wraps the bridge's request builders. Each helper starts from
 * bridge_get or bridge_post, adds the bearer header, the idempotency key or the JSON content type
 * as it needs, sets its time-out and sends through send_on_agent, or send_on_agent_alt for post
 * with alt. request_with_refresh puts one token refresh over any of them, and the last helpers
 * read the status and error code of an outcome.
 */
#include "zura/service.hpp"

#include <nlohmann/json.hpp>

#include "bridge/bridge_requests.hpp"
#include "bridge/session_refresh.hpp"
#include "model/json_reader.hpp"
#include "model/plain_values.hpp"

namespace novra::zura {

using json = nlohmann::json;

std::string api_url(std::string_view path) { return std::string(kApiBase) + std::string(path); }

bool is_service_url(std::string_view url) {
  if (!url.starts_with(kApiBase)) return false;
  // The byte after the base must be "/" or the end of the string, so a base followed directly by
  // more host text is not taken as the service.
  return url.size() == kApiBase.size() || url[kApiBase.size()] == '/';
}

namespace {

// This header is the only place the token goes.
void add_bearer(http::Request& r, const std::string& token) { r.headers.emplace_back("Authorization", "Bearer " + token); }

}  // namespace

http::Outcome get(const std::string& url, const std::string& token) {
  http::Request r = bridge::bridge_get(url);
  add_bearer(r, token);
  r.timeout = std::chrono::seconds(15);
  return bridge::send_on_agent(r);
}

http::Outcome get_public(const std::string& url) {
  http::Request r = bridge::bridge_get(url);
  r.timeout = std::chrono::seconds(15);
  return bridge::send_on_agent(r);
}

http::Outcome post_idempotent(const std::string& url, const std::string& key, const std::string& body,
                              const std::string& token) {
  http::Request r = bridge::bridge_post(url);
  add_bearer(r, token);
  // A retry sends the same key, so the service can tell the repeat from a new operation.
  r.headers.emplace_back("Idempotency-Key", key);
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = body;
  r.timeout = std::chrono::seconds(30);
  return bridge::send_on_agent(r);
}

http::Outcome post(const std::string& url, const std::string* json_body, const std::string* token,
                   std::chrono::seconds timeout, bool alt) {
  http::Request r = bridge::bridge_post(url);
  if (token) add_bearer(r, *token);
  if (json_body) {
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = *json_body;
  }
  r.timeout = timeout;
  return alt ? bridge::send_on_agent_alt(r) : bridge::send_on_agent(r);
}

http::Outcome request_with_refresh(const std::string& token, const TokenRequest& request) {
  http::Outcome first = request(token);
  // No answer, or any status but 401, is returned as it is.
  if (!first || first->status != 401) return first;
  auto fresh = bridge::refresh_bridge_session(token);
  // When the refresh fails, the first 401 outcome is returned, not the refresh's error.
  if (!fresh) return first;
  return request(*fresh);
}

bool is_error_status(const http::Outcome& outcome) { return outcome && outcome->status >= 400; }

// No answer gives 0, which hire.cpp's outcome_of maps to "uncertain".
int status_of(const http::Outcome& outcome) { return outcome ? outcome->status : 0; }

std::string error_code(std::string_view body) {
  json v = model::parse_json_or_discarded(body);
  // A body that does not parse gives "", and so does one without a "code" string.
  if (v.is_discarded()) return {};
  return model::text_member(v, "code");
}

}  // namespace novra::zura

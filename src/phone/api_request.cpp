/*
 * Shared helpers of the phone handlers. Bodies come through the request's reader and are parsed
 * strictly into JSON, and answers are written as compact JSON. A request target is cut into path
 * segments for routing.
 */
#include "phone/api_request.hpp"

#include <ctime>

#include <nlohmann/json.hpp>

#include "model/json_reader.hpp"

namespace novra::phone {

ApiAnswer api_response_json(int status, const nlohmann::json& value) {
  try {
    // The strict handler throws on invalid UTF-8 in any string, and the catch turns that into "{}"
    // with the same status.
    return {status, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict)};
  } catch (const nlohmann::json::exception&) {
    return {status, "{}"};
  }
}

ApiAnswer api_error(int status, std::string_view text) {
  return api_response_json(status, nlohmann::json{{"error", text}});
}

Result<std::string> api_read_body(const ApiRequest& request) {
  // Without a reader the body is empty text, which api_read_json hands to the parser like any
  // other body.
  if (!request.body_reader) return std::string();
  auto body = request.body_reader();
  if (!body) return fail("Не удалось прочитать тело запроса: " + body.error());
  return body;
}

std::expected<nlohmann::json, ApiAnswer> api_read_json(const ApiRequest& request) {
  auto body = api_read_body(request);
  if (!body) return std::unexpected(api_error(400, body.error()));
  auto parsed = model::parse_json(*body);
  if (!parsed) return std::unexpected(api_error(400, "Некорректный JSON"));
  return std::move(*parsed);
}

std::string body_text(const nlohmann::json& body, const char* key) {
  if (!body.is_object()) return {};
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<std::string> path_segments(std::string_view target) {
  target = target.substr(0, target.find('?'));
  std::vector<std::string> out;
  std::size_t start = 0;
  // "<=" lets the piece after the last slash be taken: "/api/agents" yields "api" from 1 to 4 and
  // "agents" from 5 to 11. An empty target yields nothing.
  while (start <= target.size()) {
    std::size_t slash = target.find('/', start);
    if (slash == std::string_view::npos) slash = target.size();
    if (slash > start) out.emplace_back(target.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

std::string api_time_hhmm() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  // Eight bytes hold "HH:MM" and its NUL.
  char text[8];
  std::strftime(text, sizeof text, "%H:%M", &local);
  return text;
}

}  // namespace novra::phone

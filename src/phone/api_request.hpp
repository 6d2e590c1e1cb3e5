// One phone API request as the route handlers see it, their answer, and the
// small helpers every handler shares. Nothing here knows about sockets: the
// server (api_server.hpp) fills a request from the connection and sends the
// answer back.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "result.hpp"

namespace novra::phone {

// Bodies are read up to this many bytes; the rest is never read, so a longer
// JSON body arrives cut and fails to parse.
inline constexpr std::size_t kBodyLimit = 1024 * 1024;

struct ApiRequest {
  std::string method;
  std::string target;  // path and query as sent, never percent-decoded
  // In arrival order; names are compared without regard to ASCII case.
  std::vector<std::pair<std::string, std::string>> headers;
  // The remote IP address without the port, or "unknown".
  std::string client_key = "unknown";
  // Reads the body (at most kBodyLimit bytes); the error is the reader's
  // cause. Unset: a request without a body.
  std::function<Result<std::string>()> body_reader;
};

// The status and the compact JSON text sent back.
struct ApiAnswer {
  int status = 200;
  std::string body;
};

// The value as compact JSON (object keys in byte order, non-ASCII as UTF-8);
// "{}" when it cannot be written.
ApiAnswer api_response_json(int status, const nlohmann::json& value);
// {"error": text}.
ApiAnswer api_error(int status, std::string_view text);

// The body, or "Не удалось прочитать тело запроса: {}" with the cause.
Result<std::string> api_read_body(const ApiRequest& request);

// The body parsed as one strict JSON document, or the answer to give
// instead: 400 with the reader's text, or 400 "Некорректный JSON".
std::expected<nlohmann::json, ApiAnswer> api_read_json(const ApiRequest& request);

// The text of a string member of a parsed body; "" when the body is no
// object or the member is missing or not a string.
std::string body_text(const nlohmann::json& body, const char* key);

// The target up to its first "?", split at "/", empty pieces dropped, each
// kept as sent: /api/agents/, //api//agents and /api/agents?x=1 all give
// "api", "agents".
std::vector<std::string> path_segments(std::string_view target);

// The local time of day as "%H:%M": the stamp of messages a phone sends.
std::string api_time_hhmm();

}  // namespace novra::phone

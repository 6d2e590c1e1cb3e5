/*
 * Sends files to an agent server as the body of a JSON POST. A caller estimates the payload with
 * payload_estimate and asks bridge_check_upload_limit whether the bridge takes that much; a bridge
 * that cannot answer never blocks. It then posts through bridge_file_post or
 * bridge_upload_build_error. The post goes out through bridge_post_json_request with a time-out
 * that grows with the body and is retried once with a refreshed token after a 401. Every other
 * failure becomes one Russian text from bridge_file_request_error.
 */
#include "files/bridge_upload.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "bridge/bridge_entrances.hpp"
#include "bridge/bridge_requests.hpp"
#include "bridge/session_refresh.hpp"
#include "model/json_reader.hpp"
#include "model/unicode.hpp"
#include "shell/app_log.hpp"
#include "shell/config.hpp"

namespace novra::files {
namespace {

using nlohmann::json;

std::string lower(std::string_view s) { return model::ascii_lower(s); }

// English "timed out" and "timeout" match in any case; the Russian phrase matches only as written.
bool mentions_timeout(std::string_view description) {
  std::string l = lower(description);
  return l.find("timed out") != std::string::npos || l.find("timeout") != std::string::npos ||
         description.find("время ожидания") != std::string_view::npos;
}

std::string too_small_text(std::uint64_t mb) {
  return "Файл " + std::to_string(mb) +
         " МБ не принят: сервер этого агента принимает файлы меньшего размера. Отправьте файл поменьше или "
         "обновите сервер.";
}

// A successful answer that is not JSON becomes the bridge's non-JSON error text.
Result<json> parse_answer(const http::Response& answer) {
  auto parsed = model::parse_json(answer.body);
  if (!parsed) return fail(bridge::bridge_non_json_error(parsed.error()));
  return parsed;
}

}  // namespace

// Example: Base64 of 1,000,000 bytes and 100 text bytes give 1,000,000 + 200 + 65,536 = 1,065,736.
std::uint64_t payload_estimate(std::uint64_t base64_total, std::size_t text_bytes) {
  return base64_total + 2 * static_cast<std::uint64_t>(text_bytes) + 65'536;
}

std::string bridge_root(std::string_view base_url) {
  auto at = base_url.find("/api/agents/");
  return std::string(at == std::string_view::npos ? base_url : base_url.substr(0, at));
}

// The body length divided by 4 and multiplied by 3 is the decoded size; adding half a MiB rounds
// to the nearest MiB. Example: 1,398,104 gives 349,526 × 3 = 1,048,578, plus 524,288, divided by
// 1,048,576, which is 1.
std::uint64_t size_in_mb(std::uint64_t body_length) { return ((body_length / 4) * 3 + 524'288) / 1'048'576; }

// Example: with claudeTimeoutSec 30 the base is 60; a 10,485,760-byte body adds 40, so the
// time-out is 100 s.
std::chrono::seconds file_post_timeout(std::uint64_t body_length) {
  std::uint64_t base = std::max<std::uint64_t>(get_config().claudeTimeoutSec, 60);
  return std::chrono::seconds(base + body_length / 262'144);
}

Status bridge_check_upload_limit(std::string_view base_url, std::string_view token, std::uint64_t estimate) {
  // Estimates at or below the threshold send no request at all.
  if (estimate <= kUploadLimitQueryThreshold) return {};
  http::Request req = bridge::bridge_get(bridge_root(base_url) + "/api/upload-limits");
  req.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  req.timeout = std::chrono::seconds(15);
  http::Outcome outcome = bridge::send_on_agent(req);
  std::optional<std::string> reason;
  std::optional<std::uint64_t> limit;
  bool older = false;
  // A transport failure, an HTTP error other than 404, or an answer without a non-negative integer
  // bodyMax all set reason, which lets the upload go ahead.
  if (!outcome) {
    reason = outcome.error().message;
  } else if (outcome->status == 404) {
    older = true;
  } else if (outcome->status >= 400) {
    reason = "HTTP " + std::to_string(outcome->status);
  } else {
    json answer = model::parse_json_or_discarded(outcome->body);
    // bodyMax counts when it is an unsigned integer or a signed integer of at least zero; a float,
    // a string or a negative number leaves no limit.
    auto max = answer.is_object() ? answer.find("bodyMax") : answer.end();
    if (answer.is_object() && max != answer.end() && max->is_number_unsigned())
      limit = max->get<std::uint64_t>();
    else if (answer.is_object() && max != answer.end() && max->is_number_integer() && max->get<std::int64_t>() >= 0)
      limit = static_cast<std::uint64_t>(max->get<std::int64_t>());
    else
      reason = "мост не назвал предел";
  }
  if (reason) {
    app_log("files", "мост не назвал предел загрузки (" + *reason + "), отправляю как есть");
    return {};
  }
  if (older)
    return fail("Файл " + std::to_string(size_in_mb(estimate)) +
                " МБ не отправлен: сервер этого агента пока принимает файлы примерно до 150 МБ. Обновите сервер или "
                "отправьте файл поменьше.");
  // limit is always set here, since neither reason nor older holds; an estimate equal to the limit
  // passes.
  if (estimate <= *limit) return {};
  return fail(too_small_text(size_in_mb(estimate)));
}

// The body is streamed from the UploadBody's source; no token refresh happens at this level.
http::Outcome bridge_post_json_request(std::string_view url, std::chrono::seconds timeout, const UploadBody& body,
                                       std::string_view token) {
  http::Request req = bridge::bridge_post(url);
  req.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  req.headers.emplace_back("Content-Type", "application/json");
  req.timeout = timeout;
  req.body_source = body.source();
  return bridge::send_on_agent(req);
}

std::string bridge_file_request_error(std::uint64_t body_length, std::string_view url,
                                      const http::Outcome& outcome) {
  if (!outcome) {
    // When the entrance failover gives a text, that text takes precedence over everything below.
    if (auto text = bridge::entrance_failover(outcome.error(), url)) return *text;
    const std::string& description = outcome.error().message;
    // A large body that broke off without a time-out is presented as probably too large for the
    // server; time-outs and smaller bodies get the plain connection text.
    if (body_length > kBigTransferThreshold && !mentions_timeout(description))
      return "Передача файла " + std::to_string(size_in_mb(body_length)) +
             " МБ прервалась. Возможно, сервер этого агента пока не принимает такие большие файлы: отправьте файл "
             "поменьше или обновите сервер.";
    return "Не удалось соединиться с мостом: " + description;
  }
  // The size is raised to at least 1 so that a small body never reads as "0 МБ".
  if (outcome->status == 413) return too_small_text(std::max<std::uint64_t>(size_in_mb(body_length), 1));
  std::string detail;
  json answer = model::parse_json_or_discarded(outcome->body);
  // The answer's string "error" field is preferred; otherwise the first 200 characters of the
  // trimmed body are used.
  auto error = answer.is_object() ? answer.find("error") : answer.end();
  if (answer.is_object() && error != answer.end() && error->is_string())
    detail = error->get<std::string>();
  else
    detail = model::first_chars(model::trim_unicode(outcome->body), 200);
  return "Мост вернул ошибку (HTTP " + std::to_string(outcome->status) + "): " + detail;
}

Result<json> bridge_file_post(std::string_view url, const UploadBody& body, std::string_view token) {
  auto timeout = file_post_timeout(body.size());
  http::Outcome outcome = bridge_post_json_request(url, timeout, body, token);
  if (outcome && outcome->status < 400) return parse_answer(*outcome);
  // Only one retry is made. A failed refresh returns its own error through TRY. A second failure,
  // including a second 401, falls through to the error text below.
  if (outcome && outcome->status == 401) {
    std::string fresh = TRY(bridge::refresh_bridge_session(std::string(token)));
    outcome = bridge_post_json_request(url, timeout, body, fresh);
    if (outcome && outcome->status < 400) return parse_answer(*outcome);
  }
  return fail(bridge_file_request_error(body.size(), url, outcome));
}

// When the JSON value cannot be written as a body, of_json's error is returned through TRY and
// nothing is sent.
Result<json> bridge_upload_build_error(std::string_view url, const json& body, std::string_view token) {
  UploadBody text = TRY(UploadBody::of_json(body));
  return bridge_file_post(url, text, token);
}

}  // namespace novra::files

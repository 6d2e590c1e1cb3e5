/*
 * Reads the account's showcase rentals from the signed-in bridge inside guarded_session_frame. The
 * token is loaded and checked for the rentals address, then the GET goes out through
 * bridge_request_with_device; one 401 leads to one refresh, only when session.json holds a refresh
 * token. Refusals go through rentals_error, a blank success becomes {"ok": true}, and any other
 * body must be JSON.
 */
#include "office/rentals.hpp"

#include <nlohmann/json.hpp>

#include "bridge/account_generation.hpp"
#include "bridge/bridge_requests.hpp"
#include "bridge/guarded_calls.hpp"
#include "bridge/session_refresh.hpp"
#include "bridge/text_util.hpp"
#include "model/json_reader.hpp"
#include "model/plain_values.hpp"
#include "model/unicode.hpp"
#include "office/stored_session.hpp"

namespace novra::office {

using json = nlohmann::json;

namespace {

constexpr const char* kLoginRequired = "LOGIN_REQUIRED";

// Whether session.json holds a refresh token worth a refresh.
bool refresh_token_stored() {
  auto session = stored_session_json();
  return session && !model::text_member(*session, "refreshToken").empty();
}

}  // namespace

std::string rentals_error(int status, std::string_view body) {
  auto error = bridge::bridge_error_text(body);
  // 401 always becomes the bare code. For 404 and 503 the bridge's error text follows the prefix,
  // e.g. "SHOWCASE_OFF:" plus that text, or the default text when the body names none; 451 carries
  // the whole trimmed body instead.
  switch (status) {
    case 401:
      return kLoginRequired;
    case 404:
    case 503:
      return "SHOWCASE_OFF:" + error.value_or("Витрина пока недоступна");
    case 409:
      return "SHOWCASE_CONFLICT:" + error.value_or("Такую заявку сейчас принять нельзя");
    case 451:
      return "CONSENT_REQUIRED:" + std::string(model::trim_unicode(body));
    default:
      if (error) return *error;
      return "Мост вернул ошибку (HTTP " + std::to_string(status) + "): " + bridge::peer_text(body);
  }
}

Result<json> bridge_rentals() {
  return bridge::guarded_session_frame([](const bridge::BridgeAddressToken& session) -> Result<json> {
    std::string url = session.bridge_url + "/api/rentals";
    std::string token = TRY(bridge::load_session_checked(url));
    auto send = [&](const std::string& bearer) {
      return bridge::bridge_send_once(bridge::bridge_request_with_device("GET", url, std::nullopt, "", bearer), url);
    };
    bridge::BridgeAnswer answer = TRY(send(token));
    // A failed refresh loses its own error and shows only the code; a repeat that is again 401
    // reaches rentals_error and gives the same code.
    if (answer.status == 401 && refresh_token_stored()) {
      auto fresh = bridge::refresh_bridge_session(token);
      if (!fresh) return fail(kLoginRequired);
      answer = TRY(send(*fresh));
    }
    if (answer.status >= 400) return fail(rentals_error(answer.status, answer.body));
    if (model::is_blank(answer.body)) return json{{"ok", true}};
    auto parsed = model::parse_json(answer.body);
    if (!parsed) return fail(bridge::bridge_non_json_error(parsed.error()));
    return *parsed;
  });
}

}  // namespace novra::office

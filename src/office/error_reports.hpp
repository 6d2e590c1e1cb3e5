// The window's own crash reports, delivered to the bridge the user is
// signed in to. The reports are passed on as the window made them, except
// for the stamp of the connection-link route.
//
// Two routes, by the kind of session:
// - a connection-link session posts to "{bridge}/app-errors" in batches of
//   at most 20, without credentials; each report object gets "loginType"
//   "novra" and, when it has none, this computer's device id;
// - any other session posts all reports at once to
//   "{bridge}/app/{session token}/reports" (the bridge takes the token as a
//   path segment) with the device id in "X-Device-Token", and refreshes the
//   session once after a 401.
// That address holds the session token, so it never appears in an error
// text or a log line: failures name the bridge's address only.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "http/client.hpp"
#include "result.hpp"

namespace novra::office {

// The prepared request of the second route (30 s, JSON body).
http::Request app_reports_request(std::string_view bridge_url, std::string_view device_id, std::string body,
                                  std::string_view session_token);

// {"ok": true}, or one error text.
Result<nlohmann::json> bridge_send_error_reports(const nlohmann::json& reports);

}  // namespace novra::office

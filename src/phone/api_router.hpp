// The request layer of the phone API: the route table, the two routes that
// need no device token (pairing and login), the Bearer check for the rest,
// and the throttle of failed logins.
//
// What callers can rely on:
// - Every answer is one JSON value with its status; errors are
//   {"error": text}. Each handled request is logged under "api" as
//   "{method} {target} -> {status}".
// - Only GET and POST are routed. Any other request, and any path outside
//   the table, needs a valid device token first and then gets 404.
// - The scheme word must be exactly "Bearer" followed by one space; the
//   first Authorization header written so counts, others are skipped.
// - Five failed logins from one address block it until 60 s after the last
//   of them; a correct login clears its count. An attempt is counted before
//   its password is checked, so attempts sent at once get no more than five
//   passwords checked either. Entries idle for 60 s are
//   dropped, and the table never holds more than kMaxLoginEntries.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "phone/api_request.hpp"

namespace novra::phone {

inline constexpr const char* kLoginThrottledText = "Слишком много неудачных попыток — подождите минуту";
inline constexpr std::size_t kMaxLoginEntries = 4096;

// Routes the request, logs it and gives the answer to send.
ApiAnswer api_handle_request(const ApiRequest& request);

// The answer of one request by method and path segments (no log line).
ApiAnswer api_route(const ApiRequest& request, const std::vector<std::string>& segments);

// Whether the client must wait before its next login. Changes nothing.
bool api_login_throttle(std::string_view client_key);

#ifdef NOVRA_TEST_HOOKS
namespace api_router_testing {
// Forgets every failed login.
void clear_login_failures();
// Moves the clock of the login throttle by `shift` (positive: later).
void shift_login_clock(std::chrono::seconds shift);
std::size_t login_entries();
}  // namespace api_router_testing
#endif

}  // namespace novra::phone

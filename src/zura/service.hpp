// The hire service's address and the requests every part of its client
// makes: bearer GET and idempotent POST with their time-outs, the repeat
// after one refresh of a refused token, and the service's error code.
//
// Every request goes through the shared bridge clients; their request
// builders move only bridge-entrance URLs, so the service's URLs pass as
// they are. Tokens and passwords go only into headers and bodies, never
// into a URL, a log line or an error text.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "http/client.hpp"

namespace novra::zura {

// The service's API base: compiled in, no trailing "/". Test builds reach it
// on loopback through the HTTP client's host mapping and test CA.
inline constexpr std::string_view kApiBase = "https://zura.novra.app";

// The fixed texts every operation of the client may answer.
inline constexpr const char* kNotAnsweringText = "ZURA сейчас не отвечает. Попробуйте позже.";
inline constexpr const char* kLoginUnconfirmedText = "ZURA не подтвердил вход. Попробуйте позже.";
inline constexpr const char* kSignInToContinueText = "Войдите в ZURA, чтобы продолжить.";

// kApiBase followed by `path` ("/auth/login", "/api/agents", ...).
std::string api_url(std::string_view path);

// True for the base itself and for the base followed by "/" and anything;
// byte for byte (a host in capitals is another address).
bool is_service_url(std::string_view url);

// GET with the bearer token, 15 s.
http::Outcome get(const std::string& url, const std::string& token);
// GET without a token, 15 s (the catalogue is public).
http::Outcome get_public(const std::string& url);
// POST of a JSON body with the bearer token and the idempotency key, 30 s.
http::Outcome post_idempotent(const std::string& url, const std::string& key, const std::string& body,
                              const std::string& token);
// POST of an optional JSON body on the shared client (or, with `alt`, the
// second one), with an optional bearer token and the time-out given.
http::Outcome post(const std::string& url, const std::string* json_body, const std::string* token,
                   std::chrono::seconds timeout, bool alt = false);

// Sends `request` with `token`; after a 401 (and only a 401) hands the token
// to the shared session refresh and, when that gives a new token, sends
// once more with it. The outcome of the last request sent.
using TokenRequest = std::function<http::Outcome(const std::string& token)>;
http::Outcome request_with_refresh(const std::string& token, const TokenRequest& request);

// An error status (400 and above) of an answer.
bool is_error_status(const http::Outcome& outcome);
// The status of an answer, 0 without one.
int status_of(const http::Outcome& outcome);

// The "code" string of a JSON error answer, else "".
std::string error_code(std::string_view body);

}  // namespace novra::zura

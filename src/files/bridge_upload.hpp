// Files to an agent server (normally an agent of a bridge) inside a JSON
// POST: the question how large a request the bridge accepts, the POST with
// a time-out that grows with the body and one session refresh after 401,
// and one Russian text for every failure that tells the user what to do
// with a file too large for the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "files/upload_body.hpp"
#include "http/client.hpp"
#include "result.hpp"

namespace novra::files {

// Payloads up to this size (inclusive) go without asking the bridge.
inline constexpr std::uint64_t kUploadLimitQueryThreshold = 220'200'960;
// Bodies above this size that break off are probably too large for the server.
inline constexpr std::uint64_t kBigTransferThreshold = 33'554'432;

// The upper bound of a body: the Base64 lengths of the files, twice the
// text's bytes, and 64 KiB for the rest.
std::uint64_t payload_estimate(std::uint64_t base64_total, std::size_t text_bytes);

// The base address up to its first "/api/agents/" (the whole address without one).
std::string bridge_root(std::string_view base_url);
// The raw file size a Base64 body of `body_length` bytes carries, in MiB, rounded.
std::uint64_t size_in_mb(std::uint64_t body_length);
// max(claudeTimeoutSec, 60) seconds plus one second per 256 KiB of body.
std::chrono::seconds file_post_timeout(std::uint64_t body_length);

// Nothing when the upload may go ahead; the refusal text when the bridge
// named a smaller limit, or is of the older kind (404) and the estimate
// lies above the threshold. A bridge that cannot say never blocks.
Status bridge_check_upload_limit(std::string_view base_url, std::string_view token, std::uint64_t estimate);

// The POST of a file body and its answer as JSON, or one error text; a 401
// refreshes the session once and sends the body again with the new token.
Result<nlohmann::json> bridge_file_post(std::string_view url, const UploadBody& body, std::string_view token);
// The same for a body built as a JSON value ("Не удалось собрать запрос: {}"
// when it cannot be written).
Result<nlohmann::json> bridge_upload_build_error(std::string_view url, const nlohmann::json& body,
                                                 std::string_view token);

// One POST with "Authorization: Bearer {token}" and a JSON content type.
http::Outcome bridge_post_json_request(std::string_view url, std::chrono::seconds timeout, const UploadBody& body,
                                       std::string_view token);

// The user's text of a failed file POST of `body_length` bytes.
std::string bridge_file_request_error(std::uint64_t body_length, std::string_view url, const http::Outcome& outcome);

}  // namespace novra::files

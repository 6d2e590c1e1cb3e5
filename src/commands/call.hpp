// One command call as a window shell hands it to the dispatcher, and the one
// answer it gets back.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "result.hpp"

namespace novra::commands {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The answer of a call: on success the result as compact JSON text, on
// failure the error text shown to the user.
struct Answer {
  bool ok = false;
  std::string text;
};

struct Call {
  std::string name;       // matched exactly against the command table
  nlohmann::json args;    // the argument body when it is JSON
  // Set when the body arrived as raw bytes instead of JSON (large files).
  std::optional<std::string> bytes;
  Headers headers;        // request headers (only the raw-body command reads them)
  std::string window = "main";  // label of the calling window
  // Receives the answer, exactly once, on whatever thread finished the call.
  std::function<void(Answer)> respond;
};

// The whole request, for the one command that reads its body and headers.
struct Request {
  const nlohmann::json* json = nullptr;  // set when the body is JSON
  const std::string* bytes = nullptr;    // set when the body is raw bytes
  const Headers* headers = nullptr;

  // The first value of a header; names compare without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
};

// The text answered for a name that is no command.
std::string not_found_text(std::string_view name);

// A call's JSON text as it arrives from outside the process (a page's
// message or request body, a test driver's line), read by the strict reader
// every transport shares: nesting deeper than the reader allows is refused
// with its error, so no copy or dump of the value further on can run out of
// stack, and text that is not JSON is refused with the reader's error too.
// Empty text is the empty object (a call without arguments).
Result<nlohmann::json> parse_call_json(std::string_view text);

// The "id" member of a call's text that parse_call_json refused (nested too
// deep, broken further on), when the top object can be walked up to it and
// its value reads: so that a caller with several calls in flight learns
// which one was refused. None when the text is no object or has no
// readable "id".
std::optional<nlohmann::json> recover_call_id(std::string_view text);

}  // namespace novra::commands

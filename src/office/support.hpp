// Support requests: the user's message and diagnostics of this computer go to
// the support endpoint; when there is none or the delivery fails, the request
// is kept as a file in "support" of the data folder.
//
// Nothing secret leaves the computer or reaches a text: log lines pass
// through redact_secrets, and the session token (the path segment of the
// bridge's support address) never appears in an error, a detail or a log line.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "result.hpp"

namespace novra::office {

// Who reads an answer's detail. The window names the kept file in its own
// words beside the detail ("Сохранено локально: {path}. Отправится при
// следующей попытке."), so its detail is the cause and the advice alone; a
// phone shows the detail as it comes, so there the detail names the file
// between them.
enum class SupportReader { window, phone };

// The command's result, compact JSON text with the keys delivered,
// savedPath (only when saved), detail.
Result<std::string> send_support_request(const std::string& message, SupportReader reader);

// "Linux" as the platform, and the system's name and version: the
// PRETTY_NAME of /etc/os-release followed by the kernel of uname.
std::string support_platform();
std::string os_version_text();

bool is_error_log_line(std::string_view line);
std::string redact_secrets(std::string_view text);

// "{base}/app/{segment}/support", the base without trailing slashes.
std::string support_request_url(std::string_view base, std::string_view segment);

// Writes the value (indented) to a new file support/<local time>.json; a name
// taken in the same millisecond gets "-2", "-3" ... Gives the full path.
Result<std::filesystem::path> save_support_request_locally(const nlohmann::json& value);

}  // namespace novra::office

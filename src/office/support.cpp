/*
 * Sends a support request with diagnostics, or keeps it on this computer when it cannot be
 * delivered. send_support_request posts to the configured support agent URL, else to the signed-in
 * bridge's /app/{token}/support address, renewing the session once after a 401 on that address
 * only. The body carries the last five error lines of the app log, the kept copy the diagnostics
 * with the last 50 lines; every log line passes through redact_secrets, which relies on lower_text
 * and ends_path. The answer is a small JSON text with delivered, savedPath and detail.
 */
#include "office/support.hpp"

#include <sys/utsname.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>

#include "bridge/bridge_entrances.hpp"
#include "bridge/bridge_requests.hpp"
#include "bridge/session_file.hpp"
#include "bridge/session_refresh.hpp"
#include "bridge/shared_clients.hpp"
#include "bridge/text_util.hpp"
#include "context/config.hpp"
#include "model/agent.hpp"
#include "model/config.hpp"
#include "model/unicode.hpp"
#include "shell/app_log.hpp"
#include "shell/config.hpp"
#include "shell/data_dir.hpp"
#include "shell/device_id.hpp"
#include "shell/helpers.hpp"
#include "shell/private_file.hpp"
#include "shell/whole_file.hpp"

namespace novra::office {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Lower case of ASCII and Cyrillic letters (the languages of the log).
std::string lower_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b >= 'A' && b <= 'Z') {
      out += static_cast<char>(b + 32);
    } else if ((b == 0xD0 || b == 0xD1) && i + 1 < s.size()) {
      // Two-byte UTF-8 with lead D0 or D1 is decoded: А to Я (U+0410 to U+042F) gain 0x20, and
      // U+0400 to U+040F gain 0x50, so Ё, D0 81 (U+0401), becomes ё, D1 91 (U+0451). Any other
      // byte, or a lead at the end of the text, is copied unchanged.
      unsigned cp = ((b & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
      if (cp >= 0x410 && cp <= 0x42F) cp += 0x20;
      else if (cp >= 0x400 && cp <= 0x40F) cp += 0x50;
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
      ++i;
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A path stops at white space or a quote.
bool ends_path(std::string_view s, std::size_t i) {
  char c = s[i];
  if (c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ' || c == '"' || c == '\'' || c == '`')
    return true;
  auto b = static_cast<unsigned char>(c);
  // U+0085 and U+00A0 arrive as C2 85 and C2 A0, so the lead byte is tested together with the byte
  // after it.
  if (b == 0xC2 && i + 1 < s.size()) {
    auto n = static_cast<unsigned char>(s[i + 1]);
    return n == 0x85 || n == 0xA0;
  }
  return false;
}

std::vector<std::string> log_lines() {
  auto data = support_data_dir();
  if (!data) return {};
  auto read = read_file_bytes(*data / "logs" / "app.log");
  // An unreadable log, or one that is not valid UTF-8, gives no lines at all.
  if (!read || !is_valid_utf8(*read)) return {};
  const std::string& text = *read;
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // One trailing \r is dropped per line, and a final newline adds no empty line: "a\r\nb\n"
    // gives "a" and "b".
    if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::string utc_timestamp() {
  auto now = std::chrono::system_clock::now();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long long frac = ns % 1000000000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  char f[16];
  // The fraction is written with the fewest of 0, 3, 6 or 9 digits that keep it exact: 250000000
  // ns gives ".250", 1000 ns gives ".000001".
  if (frac == 0) {
  } else if (frac % 1000000 == 0) {
    std::snprintf(f, sizeof f, ".%03lld", frac / 1000000);
    out += f;
  } else if (frac % 1000 == 0) {
    std::snprintf(f, sizeof f, ".%06lld", frac / 1000);
    out += f;
  } else {
    std::snprintf(f, sizeof f, ".%09lld", frac);
    out += f;
  }
  return out + "+00:00";
}

std::string support_agent_url() { return std::string(model::trim_unicode(get_config().supportAgentUrl)); }

json diagnostics() {
  json agents = json::array();
  if (auto data = support_data_dir()) {
    // Read as it lies, without the state-file lock: diagnostics wait for
    // nobody.
    auto text = read_file_bytes(*data / "agents.json");
    // A missing or unparseable agents.json leaves the agent list empty rather than failing the
    // diagnostics.
    auto list = text ? model::read_agent_list(*text) : fail("");
    if (list)
      for (const auto& a : *list)
        agents.push_back({{"connectorKind", a.connector.kind}, {"id", a.id}, {"name", a.name}, {"status", a.status}});
  }
  auto lines = log_lines();
  json tail = json::array();
  // Only the last 50 lines are kept, each redacted.
  for (std::size_t i = lines.size() > 50 ? lines.size() - 50 : 0; i < lines.size(); ++i)
    tail.push_back(redact_secrets(lines[i]));
  return {{"agents", agents},
          {"appLogTail", tail},
          {"appVersion", context::kVersion},
          {"deviceId", device_id().value_or("unknown")},
          {"macosVersion", os_version_text()},
          {"timestamp", utc_timestamp()}};
}

json request_body(const std::string& message) {
  auto lines = log_lines();
  std::vector<std::string> errors;
  for (const auto& l : lines)
    if (is_error_log_line(l)) errors.push_back(redact_secrets(l));
  // The five most recent error lines are kept; appLogLineCount still counts every line of the log.
  if (errors.size() > 5) errors.erase(errors.begin(), errors.end() - 5);
  return {{"appLogLineCount", lines.size()}, {"appVersion", context::kVersion},
          {"deviceId", device_id().value_or("unknown")}, {"osVersion", os_version_text()},
          {"platform", support_platform()},           {"recentErrors", errors},
          {"text", message}};
}

std::string result_text(bool delivered, const std::optional<fs::path>& saved, const std::string& detail) {
  // ordered_json keeps the keys in the order delivered, savedPath, detail.
  nlohmann::ordered_json r;
  r["delivered"] = delivered;
  if (saved) r["savedPath"] = lossy_utf8(saved->string());
  r["detail"] = detail;
  return r.dump();
}

// The detail of a request kept on this computer: the cause, the kept file
// (for a reader that does not name it itself) and the advice.
std::string undelivered_detail(const std::string& cause, const fs::path& path, const std::string& advice,
                               SupportReader reader) {
  std::string text = cause;
  if (reader == SupportReader::phone) text += " Сохранено локально: " + lossy_utf8(path.string()) + ".";
  if (!advice.empty()) text += " " + advice;
  return text;
}

std::string failure_text(std::string text, const std::string& token) {
  // An empty token is skipped, as find of an empty string would match at position 0 forever.
  if (!token.empty())
    for (auto at = text.find(token); at != std::string::npos; at = text.find(token)) text.replace(at, token.size(), "***");
  return text;
}

// The text of a failed delivery, with the token (if any) masked.
std::string failure_text(const http::Outcome& out, const std::string& token) {
  // An answer gives "HTTP" and its status, a failed exchange the transport's message; the token is
  // then masked in either.
  return failure_text(out ? "HTTP " + std::to_string(out->status) : out.error().message, token);
}

}  // namespace

std::string support_platform() { return "Linux"; }

std::string os_version_text() {
  std::string pretty;
  std::ifstream in("/etc/os-release");
  for (std::string line; std::getline(in, line);) {
    // The last PRETTY_NAME line wins; one pair of matching quotes around its value is removed.
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    pretty = line.substr(12);
    if (pretty.size() >= 2 && (pretty.front() == '"' || pretty.front() == '\'') && pretty.back() == pretty.front())
      pretty = pretty.substr(1, pretty.size() - 2);
  }
  utsname u{};
  std::string kernel;
  if (::uname(&u) == 0) kernel = std::string(u.sysname) + " " + u.release + " " + u.machine;
  // Distribution and kernel are joined by "; " when both exist; nothing at all gives "unknown".
  std::string text = pretty.empty() ? kernel : (kernel.empty() ? pretty : pretty + "; " + kernel);
  text = std::string(model::trim_unicode(lossy_utf8(text)));
  return text.empty() ? "unknown" : text;
}

bool is_error_log_line(std::string_view line) {
  std::string low = lower_text(line);
  // Matching is by substring of the lowercased line, so "errors" or "Ошибка" count as well.
  for (const char* word : {"ошибк", "error", "не удалось", "failed", "panic"})
    if (low.find(word) != std::string::npos) return true;
  return false;
}

std::string redact_secrets(std::string_view input) {
  std::string text(input);
  if (auto home = home_dir()) {
    // Trailing slashes are trimmed from the home folder, and a home of "/" alone is not replaced;
    // each occurrence becomes "~".
    std::string h = home->string();
    while (h.size() > 1 && h.back() == '/') h.pop_back();
    if (h.size() > 1)
      for (auto at = text.find(h); at != std::string::npos; at = text.find(h, at + 1)) text.replace(at, h.size(), "~");
  }
  std::string low = lower_text(text);
  // Any of these words anywhere in the line replaces the whole line, not just the word.
  for (const char* word : {"token", "key", "password", "sk-ant", "oat01", "токен", "ключ", "пароль", "секрет", "secret",
                           "bearer", "authorization", "cookie"})
    if (low.find(word) != std::string::npos) return "[redacted]";

  std::string out;
  std::string_view s = text;
  std::size_t i = 0;
  auto skip_path = [&](std::size_t from) {
    std::size_t j = from;
    while (j < s.size() && !ends_path(s, j)) ++j;
    return j;
  };
  while (i < s.size()) {
    if (s.substr(i).starts_with("/Users/")) {
      out += "/Users/***";
      i = skip_path(i + 7);
      continue;
    }
    if (s.substr(i).starts_with("/home/")) {
      out += "/home/***";
      i = skip_path(i + 6);
      continue;
    }
    // i + 9 <= size makes s[i + 8] readable; the folder name "users" is matched in any case.
    if (i + 9 <= s.size() && std::isalpha(static_cast<unsigned char>(s[i])) && s[i + 1] == ':' && s[i + 2] == '\\' &&
        model::ascii_lower(s.substr(i + 3, 5)) == "users" && s[i + 8] == '\\') {
      out += "\\Users\\***";
      i = skip_path(i + 9);
      continue;
    }
    std::size_t run = 0;
    while (i + run < s.size() && is_id_char(s[i + run])) ++run;
    // A run of 32 or more letters, digits, "_" or "-" is taken for a secret; a shorter run is
    // copied one character at a time.
    if (run >= 32) {
      out += "[redacted]";
      i += run;
      continue;
    }
    out += s[i];
    ++i;
  }
  return out;
}

std::string support_request_url(std::string_view base, std::string_view segment) {
  // The token is percent-encoded as one path segment and trailing slashes are trimmed from the
  // base: "B/" with "t" gives "B/app/t/support".
  return bridge::trim_trailing_slashes(base) + "/app/" + bridge::percent_encode_segment(segment) + "/support";
}

Result<fs::path> save_support_request_locally(const json& value) {
  fs::path data = TRY(support_data_dir());
  fs::path folder = data / "support";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("Не удалось создать support/: " + ec.message());
  std::string bytes;
  try {
    // dump throws for a string that is not valid UTF-8, which becomes an error text here.
    bytes = value.dump(2);
  } catch (const std::exception& e) {
    return fail("Сериализация обращения: " + std::string(e.what()));
  }
  std::string stem = timestamp_file_stem();
  // Names go stem.json, stem-2.json and on; the next number is tried only when the failed name
  // exists, and at most 1000 are tried.
  for (int n = 1;; ++n) {
    fs::path file = folder / (n == 1 ? stem + ".json" : stem + "-" + std::to_string(n) + ".json");
    auto written = write_new_private_file(file, bytes);
    if (written) return file;
    if (!fs::exists(file, ec) || n >= 1000) return fail("Запись обращения: " + written.error());
  }
}

Result<std::string> send_support_request(const std::string& message, SupportReader reader) {
  json saved_form = {{"bundle", diagnostics()}, {"message", message}};
  std::string endpoint = support_agent_url();
  std::string base, token, old_token;
  // A configured URL wins; the session's address is used only without one, and only then is token
  // set.
  if (endpoint.empty()) {
    if (auto session = bridge::load_bridge_session()) {
      base = session->bridge_url;
      token = session->session_token;
      endpoint = support_request_url(base, token);
    }
  }
  if (endpoint.empty()) {
    fs::path path = TRY(save_support_request_locally(saved_form));
    app_log("support", "URL поддержки не задан, сохранено локально");
    return result_text(false, path,
                       undelivered_detail("URL агента поддержки не настроен.", path,
                                          "Укажите «URL агента поддержки» в настройках, раздел «Система».", reader));
  }

  std::string body = request_body(message).dump();
  auto post = [&](const std::string& url) {
    http::Request r = bridge::bridge_post(url);
    r.timeout = std::chrono::seconds(15);
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = body;
    return bridge::http_agent().send(r);
  };
  auto out = post(endpoint);
  // Only the bridge's own support address carries the session: renew it once.
  if (!token.empty() && out && out->status == 401) {
    // When the refresh fails, the 401 answer stands and the request is kept locally with "HTTP
    // 401".
    if (auto fresh = bridge::refresh_bridge_session(token)) {
      old_token = token;
      token = *fresh;
      out = post(support_request_url(base, token));
    }
  }
  if (out && out->status < 400) {
    app_log("support", "обращение в поддержку доставлено");
    return result_text(true, std::nullopt, "Обращение отправлено в поддержку");
  }
  // Both the current and the replaced token are masked, since either may appear in the failure
  // text.
  std::string why = failure_text(failure_text(out, token), old_token);
  fs::path path = TRY(save_support_request_locally(saved_form));
  app_log("support", "доставка не удалась, сохранено локально");
  return result_text(false, path, undelivered_detail("Не удалось отправить (" + why + ").", path, "", reader));
}

}  // namespace novra::office

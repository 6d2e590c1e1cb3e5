/*
 * Decides from the text alone whether a method and path form a request in a fixed table of office
 * routes. office_request_allowed first checks length and bytes, then splits the part before "?"
 * into segments after "/api/". find_entry walks the table in order, matching each segment with
 * segment_matches. The first matching row then governs the query, which query_allowed checks pair
 * by pair with value_allowed. The table is built once and only read afterwards.
 */
#include "office/whitelist.hpp"

#include <string>
#include <vector>

namespace novra::office {

namespace {

// Byte limits: the whole path with its query, one id segment, one query value, and a value of the
// "q" key.
constexpr std::size_t kMaxPath = 3000;
constexpr std::size_t kMaxId = 128;
constexpr std::size_t kMaxValue = 128;
constexpr std::size_t kMaxSearchValue = 2400;

// One allowed route; empty query_keys means the route takes no query string at all.
struct Entry {
  std::string_view method;
  // Segments after "/api/", joined by "/"; "{id}" is an id segment, "{n}"
  // an attachment number.
  std::string_view pattern;
  std::vector<std::string_view> query_keys;
  // A word that the row's {id} may not be (it names another request).
  std::string_view not_id = {};
};

// Rows are tried in this order and the first match wins; as a function-local static the table is
// built on the first call only. The not_id words refuse PATCH /api/connections/mail as an id
// route, while PATCH /api/connections/x1 passes.
const std::vector<Entry>& whitelist() {
  static const std::vector<Entry> rows = {
      {"GET", "office/mail", {"limit", "before", "folder", "q", "label", "unread"}},
      {"GET", "office/mail/{id}", {}},
      {"GET", "office/mail/{id}/vid", {}},
      {"GET", "office/mail/{id}/draft", {}},
      {"POST", "office/mail/{id}/read", {}},
      {"POST", "office/mail/{id}/unread", {}},
      {"POST", "office/mail/{id}/hide", {}},
      {"POST", "office/mail/{id}/send", {}},
      {"POST", "office/mail/{id}/label", {}},
      {"POST", "office/mail/{id}/draft", {}},
      {"POST", "office/mail/{id}/assign", {}},
      {"POST", "office/mail/{id}/attachments/{n}", {}},
      {"POST", "office/mail/compose", {}},
      {"GET", "office/mail-rules", {}},
      {"POST", "office/mail-rules/remove", {}},
      {"GET", "office/mail-journal", {"limit", "agentId", "mailboxId"}},
      {"GET", "office/drafts", {"status", "mailbox"}},
      {"POST", "office/drafts/{id}/discard", {}},
      {"GET", "office/tasks", {"status"}},
      {"POST", "office/tasks", {}},
      {"PATCH", "office/tasks/{id}", {}},
      {"DELETE", "office/tasks/{id}", {}},
      {"GET", "office/meetings", {"from", "to"}},
      {"POST", "office/meetings", {}},
      {"PATCH", "office/meetings/{id}", {}},
      {"DELETE", "office/meetings/{id}", {}},
      {"GET", "office/summary", {}},
      {"GET", "activity", {"limit", "hours", "agent", "topics"}},
      {"GET", "dashboard", {}},
      {"GET", "confirmations", {}},
      {"POST", "files", {}},
      {"GET", "connections", {}},
      {"GET", "connections/journal", {"limit"}},
      {"POST", "connections/mail", {}},
      {"POST", "connections/mail/check", {}},
      {"PATCH", "connections/{id}", {}, "mail"},
      {"DELETE", "connections/{id}", {}, "mail"},
      {"POST", "connections/{id}/reconnect", {}, "mail"},
      {"POST", "connections/oauth/yandex/start", {}},
      {"POST", "connections/oauth/yandex/finish", {}},
      {"GET", "me/pinned", {}},
      {"PUT", "me/pinned", {}},
      {"POST", "me/pinned/{id}", {}},
      {"DELETE", "me/pinned/{id}", {}},
      {"GET", "me/messengers", {}},
      {"POST", "me/messengers/link", {}},
      {"GET", "me/messengers/link/{id}", {}},
      {"PATCH", "me/messengers/{id}", {}, "link"},
      {"DELETE", "me/messengers/{id}", {}, "link"},
  };
  return rows;
}

// The text cut at every `sep`; empty pieces count ("a//b" has three).
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  // An empty text gives one empty piece, and a trailing separator gives a trailing empty piece:
  // "a/" yields "a" and "".
  for (;;) {
    auto at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// One or two ASCII digits, so "0" to "99" with a leading zero allowed ("07"); "100" and "" fail.
bool attachment_number(std::string_view s) {
  return (s.size() == 1 || s.size() == 2) && is_digit(s[0]) && (s.size() == 1 || is_digit(s[1]));
}

bool segment_matches(std::string_view want, std::string_view got, std::string_view not_id) {
  // An empty segment never matches {id}, since office_path_allowed_char refuses it, so
  // "office/mail/" fails "office/mail/{id}".
  if (want == "{id}") return office_path_allowed_char(got) && got != not_id;
  if (want == "{n}") return attachment_number(got);
  return want == got;
}

const Entry* find_entry(std::string_view method, const std::vector<std::string_view>& segments) {
  for (const Entry& e : whitelist()) {
    if (e.method != method) continue;
    // Patterns are split again on every call, and a row matches only with equal segment counts, so
    // "/api/office/mail/x/read/y" fits no row.
    auto want = split(e.pattern, '/');
    if (want.size() != segments.size()) continue;
    bool all = true;
    for (std::size_t i = 0; i < want.size() && all; ++i) all = segment_matches(want[i], segments[i], e.not_id);
    if (all) return &e;
  }
  return nullptr;
}

bool value_allowed(std::string_view key, std::string_view value) {
  const bool search = key == "q";
  // Only the "q" key gets the larger limit and the extra punctuation below.
  if (value.empty() || value.size() > (search ? kMaxSearchValue : kMaxValue)) return false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (is_letter(c) || is_digit(c) || c == '-' || c == '.' || c == ':' || c == '_') continue;
    if (search && (c == '!' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '~')) continue;
    // A percent escape needs both hex digits inside the value and must not be "%00": "a%2Fb"
    // passes by skipping "2F", while "a%2", "%0G" and "%00" fail.
    if (c == '%' && i + 2 < value.size() && is_hex(value[i + 1]) && is_hex(value[i + 2]) &&
        !(value[i + 1] == '0' && value[i + 2] == '0')) {
      i += 2;
      continue;
    }
    // Anything else, such as "+", a space, "/" or "=", refuses the value.
    return false;
  }
  return true;
}

bool query_allowed(const Entry& entry, std::string_view query) {
  std::vector<std::string_view> seen;
  // A trailing "&" makes an empty pair without "=", so "limit=5&" is refused; the value is
  // everything after the first "=".
  for (std::string_view pair : split(query, '&')) {
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view key = pair.substr(0, eq), value = pair.substr(eq + 1);
    bool known = false;
    for (std::string_view k : entry.query_keys) known = known || k == key;
    if (!known) return false;
    // Repeated keys are refused: "limit=1&limit=2" fails.
    for (std::string_view s : seen)
      if (s == key) return false;
    seen.push_back(key);
    if (!value_allowed(key, value)) return false;
  }
  return true;
}

}  // namespace

bool office_path_allowed_char(std::string_view segment) {
  if (segment.empty() || segment.size() > kMaxId) return false;
  for (char c : segment)
    if (!(is_letter(c) || is_digit(c) || c == '-' || c == '_')) return false;
  return true;
}

Status office_request_allowed(std::string_view method, std::string_view path) {
  if (path.empty() || path.size() > kMaxPath) return fail(kBadPathText);
  // Any byte of 0x80 or above is refused before the route is read, so UTF-8 text never reaches the
  // matching.
  for (char c : path)
    if (static_cast<unsigned char>(c) >= 0x80) return fail(kBadPathText);

  // Only the first "?" splits; a later "?" stays in the query and fails value_allowed.
  auto mark = path.find('?');
  std::string_view route = path.substr(0, mark);
  bool has_query = mark != std::string_view::npos;
  std::string_view query = has_query ? path.substr(mark + 1) : std::string_view();

  constexpr std::string_view kApi = "/api/";
  if (!route.starts_with(kApi)) return fail(kOutsideApiText);
  // "/api/" alone gives one empty segment, which no row matches.
  const Entry* entry = find_entry(method, split(route.substr(kApi.size()), '/'));
  if (!entry) return fail(kNotListedText);
  // A bare trailing "?" is refused here, as is any query on a row without keys:
  // "/api/dashboard?x=1" gets kQueryNotAllowedText before any key is looked at.
  if (has_query && (query.empty() || entry->query_keys.empty())) return fail(kQueryNotAllowedText);
  if (has_query && !query_allowed(*entry, query)) return fail(kBadQueryText);
  return {};
}

}  // namespace novra::office

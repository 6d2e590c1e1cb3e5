#include "zura/hire.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "model/collections.hpp"
#include "model/json_reader.hpp"
#include "model/plain_values.hpp"
#include "model/unicode.hpp"
#include "shell/app_log.hpp"
#include "shell/atomic_write.hpp"
#include "shell/data_dir.hpp"
#include "shell/pin_hash.hpp"
#include "zura/clock.hpp"
#include "zura/service.hpp"
#include "zura/session.hpp"

namespace novra::zura {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::int64_t kHiredMemorySec = 600;

Result<fs::path> hires_file() { return TRY(data_dir()) / "zura-hires.json"; }

// The members of zura-hires.json; anything unusable reads as none.
json read_hires() {
  auto path = hires_file();
  if (!path) return json::object();
  auto bytes = read_state_file(*path);
  if (!bytes || !*bytes) return json::object();
  json v = model::parse_json_or_discarded(**bytes);
  return v.is_object() ? v : json::object();
}

Status save_hires(const json& hires) {
  fs::path path = TRY(hires_file());
  if (hires.empty()) {
    std::error_code ec;
    fs::remove(path, ec);
    return {};
  }
  return write_file_atomic(path, hires.dump(-1, ' ', false, json::error_handler_t::replace));
}

std::string escape_part(std::string_view part) {
  std::string out;
  out.reserve(part.size());
  for (char c : part) {
    if (c == '%') out += "%25";
    else if (c == '|') out += "%7C";
    else out += c;
  }
  return out;
}

// "owner|template|rest" split at its first two "|".
struct KeyParts {
  std::string_view owner, template_key, rest;
};
std::optional<KeyParts> split_key(std::string_view key) {
  auto first = key.find('|');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = key.find('|', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  return KeyParts{key.substr(0, first), key.substr(first + 1, second - first - 1), key.substr(second + 1)};
}

bool same_owner(std::string_view a, std::string_view b) { return model::to_lower_full(a) == model::to_lower_full(b); }

// The member that holds this hire under another spelling of its owner, if
// any: the owner part compared without case, template and name exactly.
std::optional<std::string> member_of_same_hire(const json& hires, std::string_view owner, std::string_view template_key,
                                               std::string_view name) {
  for (auto it = hires.begin(); it != hires.end(); ++it) {
    auto parts = split_key(it.key());
    if (parts && same_owner(parts->owner, owner) && parts->template_key == template_key && parts->rest == name)
      return it.key();
  }
  return std::nullopt;
}

// Whether a stored name written without escaping, owner|template|name,
// could instead be the escaped key of another hire: it could when it splits
// into more than three parts, or when a part holds what escaping writes
// ("%25", "%7C"; the owner part compared without case, as owners are), so
// that unescaping it names other text. Such a member is left to its hire.
bool could_be_another_hire(std::string_view owner, std::string_view template_key, std::string_view name) {
  auto holds_escape = [](std::string_view part) {
    return part.find("%25") != std::string_view::npos || part.find("%7C") != std::string_view::npos;
  };
  for (std::string_view part : {template_key, name})
    if (part.find('|') != std::string_view::npos || holds_escape(part)) return true;
  std::string lowered = model::to_lower_full(owner);
  return owner.find('|') != std::string_view::npos || lowered.find("%25") != std::string::npos ||
         lowered.find("%7c") != std::string::npos;
}

// A new idempotency key: a random version-4 UUID in lower-case text.
std::string new_idempotency_key() {
  std::string hex = random_token_hex(16);
  hex[12] = '4';
  static constexpr char kDigits[] = "0123456789abcdef";
  int v = hex[16] <= '9' ? hex[16] - '0' : hex[16] - 'a' + 10;
  hex[16] = kDigits[8 | (v & 3)];
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

struct Begin {
  std::optional<std::string> hired_agent;  // a hire confirmed in the last ten minutes
  std::string key;                         // else the idempotency key to send
};

json pending(const std::string& key, std::int64_t now) { return json{{"at", now}, {"key", key}, {"state", "pending"}}; }

Result<Begin> hire_begin(const std::string& owner, const std::string& template_key, const std::string& name) {
  json hires = read_hires();
  std::int64_t now = now_unix();
  model::prune_zura_hires(hires, now);
  const std::string key = hire_key(owner, template_key, name);

  if (!hires.contains(key)) {
    // The same hire under an owner spelt in another case; or, from a version
    // that did not escape the parts, under the unescaped name. That one is
    // taken only when it cannot be another hire's escaped key: template
    // "a%7Cb" must not take the key of the hire of template "a|b", which
    // would then start over with a new key on its own retry.
    auto found = member_of_same_hire(hires, escape_part(owner), escape_part(template_key), escape_part(name));
    if (!found && key != owner + "|" + template_key + "|" + name &&
        !could_be_another_hire(owner, template_key, name))
      found = member_of_same_hire(hires, owner, template_key, name);
    if (found) {
      json value = hires[*found];
      hires.erase(*found);
      hires[key] = std::move(value);
      TRY_STATUS(save_hires(hires));
    }
  }

  // The older form: "owner|template" holding the key as a plain string.
  std::string older = owner + "|" + template_key;
  for (auto it = hires.begin(); it != hires.end(); ++it) {
    const std::string& n = it.key();
    auto bar = n.find('|');
    if (bar == std::string::npos || n.find('|', bar + 1) != std::string::npos) continue;
    if (same_owner(std::string_view(n).substr(0, bar), owner) && std::string_view(n).substr(bar + 1) == template_key) {
      older = n;
      break;
    }
  }
  if (auto it = hires.find(older); it != hires.end() && it->is_string()) {
    std::string kept = it->get<std::string>();
    if (!hires.contains(key)) hires[key] = pending(kept, now);
    hires.erase(older);
    TRY_STATUS(save_hires(hires));
  }

  if (auto it = hires.find(key); it != hires.end() && it->is_object()) {
    const json& op = *it;
    const std::string* agent = model::find_text(op, "agentId");
    if (model::text_member(op, "state") == "hired" && agent) return Begin{*agent, {}};
    if (const std::string* kept = model::find_text(op, "key")) return Begin{std::nullopt, *kept};
  }
  Begin fresh{std::nullopt, new_idempotency_key()};
  hires[key] = pending(fresh.key, now);
  TRY_STATUS(save_hires(hires));
  return fresh;
}

void hire_record_outcome(const std::string& owner, const std::string& template_key, const std::string& name,
                         const std::string& outcome, const std::optional<std::string>& agent) {
  json hires = read_hires();
  const std::string key = hire_key(owner, template_key, name);
  if (outcome == "unavailable" || outcome == "not_owner") {
    hires.erase(key);
  } else if (outcome == "hired") {
    auto it = hires.find(key);
    if (it != hires.end() && it->is_object()) {
      (*it)["state"] = "hired";
      (*it)["at"] = now_unix();
      (*it)["agentId"] = agent.value_or("");
    }
  }
  (void)save_hires(hires);
}

std::string outcome_of(int status, bool has_id) {
  if (status >= 200 && status <= 299) return has_id ? "hired" : "uncertain";
  if (status == 401) return "login";
  if (status == 403) return "not_owner";
  if (status == 402 || status == 404 || status == 501) return "unavailable";
  return "uncertain";
}

json hire_result(const std::string& outcome, const std::optional<std::string>& agent) {
  json out = json{{"message", hire_message(outcome)}, {"outcome", outcome}};
  if (agent) out["agentId"] = *agent;
  return out;
}

}  // namespace

std::mutex& hires_lock() {
  static std::mutex mu;
  return mu;
}

std::string hire_key(std::string_view owner, std::string_view template_key, std::string_view name) {
  return escape_part(owner) + "|" + escape_part(template_key) + "|" + escape_part(name);
}

std::string hire_message(std::string_view outcome) {
  if (outcome == "hired") return "Агент нанят";
  if (outcome == "login") return kSignInToContinueText;
  if (outcome == "not_owner") return "Нанимать агентов может только владелец кабинета.";
  if (outcome == "unavailable") return "Найм агентов сейчас недоступен. Попробуйте позже.";
  return "Не удалось получить результат найма. Повторите попытку — приложение проверит ту же операцию.";
}

Result<json> hire(const std::string& template_key, const std::string& name) {
  auto before = TRY(load_session());
  if (!before) return fail(kSignInToContinueText);
  const std::string account = account_label(*before);

  std::lock_guard lock(hires_lock());
  auto session = TRY(load_session());
  if (!session) return fail(kSignInToContinueText);
  if (account_label(*session) != account)
    return fail("Вход в ZURA сменился — найм отменён. Нажмите «Нанять» ещё раз.");
  const std::string token = session_token(*session);
  const std::string tpl(model::trim_unicode(template_key));
  const std::string agent_name(model::trim_unicode(name));
  if (tpl.empty()) return fail("Не выбрана профессия");
  if (agent_name.empty()) return fail("Введите имя агента.");

  const std::string owner = account_string(*session);
  Begin begun = TRY(hire_begin(owner, tpl, agent_name));
  if (begun.hired_agent) return hire_result("hired", begun.hired_agent);

  const std::string url = api_url("/api/agents");
  const std::string body = json{{"name", agent_name}, {"template", tpl}}.dump();
  auto out = request_with_refresh(token, [&](const std::string& t) { return post_idempotent(url, begun.key, body, t); });
  json answer = out ? model::parse_json_or_discarded(out->body) : json();
  const std::string* id = answer.is_discarded() ? nullptr : model::find_text(answer, "id");
  if (id && id->empty()) id = nullptr;
  const int status = status_of(out);
  const std::string outcome = outcome_of(status, id != nullptr);
  std::optional<std::string> agent;
  if (id) agent = agent_id(account, *id);

  hire_record_outcome(owner, tpl, agent_name, outcome, agent);
  app_log("zura", "найм: исход " + outcome + " (HTTP " + std::to_string(status) + ")");
  return hire_result(outcome, agent);
}

}  // namespace novra::zura

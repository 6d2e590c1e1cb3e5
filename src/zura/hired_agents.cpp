/*
 * Turns the service's agent list into entries of agents.json and keeps them in step with the
 * sign-in. catalog and fetch_agents ask the service with the stored sign-in's token. fetch_agents
 * builds each agent with agent_from_json, then, under the bridge session lock, checks that the
 * account is unchanged and hands the agents to merge_agents, which takes the agents lock inside
 * it. filter_agents_on_save runs on every write of agents.json, and erase_after_novra_change
 * starts a logout on the service and erases the sign-in locally.
 */
#include "zura/hired_agents.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "agents/registry.hpp"
#include "bridge/session_file.hpp"
#include "bridge/session_refresh.hpp"
#include "model/collections.hpp"
#include "model/json_reader.hpp"
#include "model/percent_encoding.hpp"
#include "model/plain_values.hpp"
#include "model/unicode.hpp"
#include "shell/app_log.hpp"
#include "zura/service.hpp"
#include "zura/session.hpp"

namespace novra::zura {

using json = nlohmann::json;

namespace {

constexpr const char* kCatalogUnavailable = "Каталог ZURA сейчас недоступен";

// One of eight colours, chosen by the whole id.
std::string colour_of(std::string_view id) {
  // Each byte is folded into h = h * 31 + b, wrapping on overflow, and h % 8 picks the entry. For
  // "ab", h = 97 * 31 + 98 = 3105 and 3105 % 8 = 1, so the second entry. An id always gets the
  // same colour.
  static constexpr const char* kColours[] = {"#6C63FF", "#3ECF8E", "#F59E0B", "#EF4444",
                                             "#3B82F6", "#8B5CF6", "#EC4899", "#14B8A6"};
  std::uint64_t h = 0;
  for (unsigned char b : id) h = h * 31 + b;
  return kColours[h % 8];
}

// The first character of the name in upper case (it may become two or three).
std::string initial_of(std::string_view name) {
  if (name.empty()) return {};
  // char_at gives the byte length of the first character, so a character of several UTF-8 bytes
  // reaches upper_first whole rather than cut.
  return model::upper_first(name.substr(0, model::char_at(name, 0).length));
}

// An empty string counts as missing, so callers fall back to their defaults.
const std::string* non_empty_text(const json& item, const char* key) {
  const std::string* text = model::find_text(item, key);
  return text && !text->empty() ? text : nullptr;
}

// The url and token are taken by value because the thread is detached and outlives its caller. The
// 4 s time-out limits the request, and its outcome is ignored.
void session_logout_thread_main(std::string url, std::string token) {
  (void)post(url, nullptr, &token, std::chrono::seconds(4));
}

}  // namespace

Result<json> catalog() {
  auto session = TRY(load_session());
  const std::string url = api_url("/api/agent-templates");
  // A sign-in's token (even an empty one) goes along; without a sign-in the
  // catalogue is asked for without one.
  const std::string* token = session ? model::find_text(*session, "sessionToken") : nullptr;
  http::Outcome out = token ? request_with_refresh(*token, [&](const std::string& t) { return get(url, t); })
                            : get_public(url);
  // A 401 that is still refused after the refresh asks for a sign-in. No answer, or any other
  // error status, reads as the catalogue being unavailable.
  if (out && out->status == 401) return fail(kSignInToContinueText);
  if (!out || out->status >= 400) return fail(kCatalogUnavailable);
  json answer = model::parse_json_or_discarded(out->body);
  if (answer.is_discarded()) return fail(kCatalogUnavailable);
  // A well-formed answer that is not an array gives an empty catalogue, not a failure.
  if (!answer.is_array()) return json::array();
  return json(model::keep_complete_templates(answer.get<std::vector<json>>()));
}

std::optional<model::Agent> agent_from_json(const json& item, const std::string& account_key, const std::string& token,
                                            const std::vector<model::Agent>& existing) {
  const std::string* raw_id = model::find_text(item, "id");
  if (!raw_id) return std::nullopt;
  std::string service_id(model::trim_unicode(*raw_id));
  // A blank id, or one holding "/", is skipped, because route lookups take an agent id only up to
  // its "/".
  if (service_id.empty() || service_id.find('/') != std::string::npos) return std::nullopt;

  model::Agent a;
  a.id = agent_id(account_key, service_id);
  const std::string* name = non_empty_text(item, "name");
  a.name = name ? *name : service_id;
  const std::string* role = non_empty_text(item, "role");
  a.role = role ? *role : "";
  const std::string* model_name = non_empty_text(item, "model");
  a.model = model_name ? *model_name : "";
  a.avatarInitial = initial_of(a.name);
  a.color = colour_of(a.id);
  a.connector.kind = "http";
  // The service id is percent-encoded as one path segment, so its characters cannot change the
  // path of the send URL.
  a.connector.url = api_url("/api/agents/" + model::percent_encode_segment(service_id) + "/send");
  a.connector.token = token;
  // Unread count and settings carry over from a stored agent with the same id; any other agent
  // keeps what model::Agent starts with.
  for (const auto& e : existing) {
    if (e.id != a.id) continue;
    a.unread = e.unread;
    a.settings = e.settings;
    break;
  }
  return a;
}

Status merge_agents(const std::vector<model::Agent>& mirrored) {
  std::lock_guard lock(agents::agents_lock());
  // An unreadable list is reported, never replaced by the mirror alone: the
  // user's own agents would be gone with it.
  auto list = TRY(agents::list_agents());
  // The old ZURA agents are dropped, with is_service_url as the test, before the mirror is
  // appended, so repeated fetches replace them instead of piling up.
  model::drop_zura_agents(list, is_service_url);
  list.insert(list.end(), mirrored.begin(), mirrored.end());
  return agents::save_agents(list);
}

Result<std::vector<model::Agent>> fetch_agents() {
  auto session = TRY(load_session());
  if (!session) return std::vector<model::Agent>{};
  std::string token = session_token(*session);
  std::string account = account_label(*session);
  const std::string url = api_url("/api/agents");

  // The retry is done by hand, not through request_with_refresh, so that the refreshed token stays
  // in `token` for the agents built below. A failed refresh returns its own error.
  auto out = get(url, token);
  if (out && out->status == 401) {
    token = TRY(bridge::refresh_bridge_session(token));
    out = get(url, token);
  }
  if (!out || out->status >= 400) return fail(kNotAnsweringText);
  json answer = model::parse_json_or_discarded(out->body);
  if (answer.is_discarded()) return fail("ZURA прислал непонятный ответ");

  // This read takes no lock and only supplies unread counts and settings; a list that cannot be
  // read gives none.
  auto existing = agents::list_agents().value_or(std::vector<model::Agent>{});
  const json* items = nullptr;
  // A bare array or {"agents": [...]} is accepted. Any other shape mirrors nothing, and the merge
  // then removes every ZURA agent.
  if (answer.is_array()) items = &answer;
  else if (answer.is_object() && answer.contains("agents") && answer["agents"].is_array()) items = &answer["agents"];
  std::vector<model::Agent> mirrored;
  if (items)
    for (const json& item : *items)
      if (auto a = agent_from_json(item, account, token, existing)) mirrored.push_back(std::move(*a));

  // The lock is held over the account check and the merge, so a sign-out or refresh cannot come in
  // between. The session lock is taken before the agents lock.
  std::lock_guard lock(bridge::session_lock());
  auto now = TRY(load_session());
  // The account changed or signed out while the list came: not its list.
  if (!now || account_label(*now) != account) return std::vector<model::Agent>{};
  // A refresh that ran while the list came has already rewritten the stored
  // agents' token; the mirror must not put the replaced one back.
  if (std::string current = session_token(*now); current != token)
    for (auto& a : mirrored) a.connector.token = current;
  TRY_STATUS(merge_agents(mirrored));
  return mirrored;
}

Result<std::vector<model::Agent>> filter_agents_on_save(const std::vector<model::Agent>& agents) {
  // With no ZURA agent in the list, the sign-in is never read.
  if (std::none_of(agents.begin(), agents.end(), [](const model::Agent& a) { return is_zura_agent(a); })) return agents;
  auto current = TRY(peek_session());
  std::vector<model::Agent> kept;
  kept.reserve(agents.size());
  for (const auto& a : agents) {
    if (!is_zura_agent(a)) {
      kept.push_back(a);
      continue;
    }
    auto hired = parse_hired_id(a.id);
    // A ZURA agent is kept only when its id parses and names the current account. With no sign-in,
    // every ZURA agent is dropped.
    if (current && hired && hired->account == *current) kept.push_back(a);
  }
  return kept;
}

void erase_after_novra_change() {
  // The stored token is read before the erase, so the background logout still has it. With no file
  // or no token, only the local erase runs.
  if (auto path = session_file()) {
    if (auto token = read_session_raw(*path)) {
      try {
        std::thread(session_logout_thread_main, api_url("/auth/logout"), *token).detach();
      } catch (const std::system_error&) {
        // The service keeps the session until it expires; this computer
        // forgets it below all the same.
        app_log("zura", "выход из ZURA на сервисе не начат: нет ресурсов для потока");
      }
    }
  }
  // The local erase does not wait for the service's answer.
  std::lock_guard lock(bridge::session_lock());
  erase_signin_quiet("выход из NOVRA или вход другим человеком");
}

}  // namespace novra::zura

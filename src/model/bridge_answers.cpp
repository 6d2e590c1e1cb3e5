/*
 * Turns loosely shaped bridge answers into local records without ever failing. text_key treats a
 * missing key, a non-string value and a non-object element alike as absent, and each converter
 * either builds a record or returns nullopt so that the list converters skip that element. The
 * list converters find the array in an answer and convert its elements in order.
 * bridge_agent_from_json calls subagent_from_json for nested sub-agents and copies local-only
 * fields from the local agent with the same id.
 */
#include "model/bridge_answers.hpp"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "model/percent_encoding.hpp"
#include "model/unicode.hpp"

namespace novra::model {

using nlohmann::json;

namespace {

// A key of an object element as text; anything else counts as absent.
std::optional<std::string_view> text_key(const json& element, const char* key) {
  if (!element.is_object()) return std::nullopt;
  auto it = element.find(key);
  if (it == element.end() || !it->is_string()) return std::nullopt;
  // The view points into the element's own string, so it is valid only while that element lives
  // unchanged; callers copy it into std::string before keeping it.
  return std::string_view(it->get_ref<const std::string&>());
}

}  // namespace

std::string_view agent_color_for_id(std::string_view id) {
  // Multiplier-31 hash over the unsigned bytes, wrapping modulo 2^64. For "ab": 97*31+98 = 3105,
  // and 3105 % 8 = 1, so the colour is "#3ECF8E". An empty id gives 0, the first entry.
  std::uint64_t h = 0;
  for (unsigned char b : id) h = h * 31 + b;
  return AGENT_PALETTE[h % AGENT_PALETTE.size()];
}

std::optional<Agent> bridge_agent_from_json(const json& element, std::string_view bridge_base,
                                            std::string_view token, const std::vector<Agent>& local,
                                            const AgentPicture& picture) {
  std::optional<std::string_view> id = text_key(element, "id");
  // The id is checked first because the send URL and the local match both need a non-empty id.
  if (!id || id->empty()) return std::nullopt;

  Agent a;
  a.id = std::string(*id);
  // Fallbacks for a missing or non-string key: name "Agent", role empty, model "sonnet". An
  // explicit empty name stays empty and gets initial "A" below.
  a.name = std::string(text_key(element, "name").value_or("Agent"));
  a.role = std::string(text_key(element, "role").value_or(""));
  a.model = std::string(text_key(element, "model").value_or("sonnet"));
  a.status = "";
  if (a.name.empty()) {
    a.avatarInitial = "A";
  } else {
    // The full upper case of the first character only ("ß" gives "SS").
    std::string upper = upper_first(a.name);
    // The first character's byte length is the part of name that is upper-cased. For "ßa": name is
    // 3 bytes and rest is 2; upper is "SSa" (3 bytes); 3 - (3 - 2) = 2 keeps "SS".
    std::size_t rest = char_at(a.name, 0).length;
    a.avatarInitial = upper.substr(0, upper.size() - (a.name.size() - rest));
  }
  a.color = std::string(agent_color_for_id(a.id));

  // Bridge agents are always reached over http at their own send endpoint under bridge_base,
  // carrying the session token.
  a.connector.kind = "http";
  // The id goes into the path as one encoded segment: an id with "/", "?"
  // or ".." must not point the connector at another bridge address.
  a.connector.url = std::string(bridge_base) + "/api/agents/" + percent_encode_segment(a.id) + "/send";
  a.connector.token = std::string(token);
  // directLocal is kept only when it is an object with a non-empty string uploadsDir; empty or
  // non-string hints are skipped one by one.
  if (element.is_object()) {
    auto dl = element.find("directLocal");
    if (dl != element.end() && dl->is_object()) {
      std::optional<std::string_view> uploads = text_key(*dl, "uploadsDir");
      if (uploads && !uploads->empty()) {
        DirectLocal d;
        d.uploadsDir = std::string(*uploads);
        auto hints = dl->find("hostHints");
        if (hints != dl->end() && hints->is_array()) {
          for (const json& h : *hints)
            if (h.is_string() && !h.get_ref<const std::string&>().empty()) d.hostHints.push_back(h.get<std::string>());
        }
        a.connector.directLocal = std::move(d);
      }
    }
  }

  // The first local agent with the same id supplies what the bridge does not send.
  const Agent* match = nullptr;
  for (const Agent& l : local) {
    if (l.id == a.id) {
      match = &l;
      break;
    }
  }
  // Without a picture function, avatarPath stays unset; the local picture is passed so that the
  // caller can keep it or replace it.
  if (picture)
    a.avatarPath = picture(a.id, text_key(element, "avatar").value_or(""),
                           match ? match->avatarPath : std::optional<std::string>());
  // With no local twin, the agent starts with no API fields, empty settings and 0 unread.
  if (match) {
    a.apiBaseUrl = match->apiBaseUrl;
    a.apiKeyFile = match->apiKeyFile;
    a.settings = match->settings;
    a.unread = match->unread;
  }

  if (element.is_object()) {
    auto subs = element.find("subagents");
    if (subs != element.end() && subs->is_array()) {
      for (const json& s : *subs)
        if (auto sub = subagent_from_json(s)) a.subagents.push_back(std::move(*sub));
    }
  }
  return a;
}

std::optional<SubAgent> subagent_from_json(const json& element) {
  std::optional<std::string_view> raw_id = text_key(element, "id");
  if (!raw_id) return std::nullopt;
  // Trimming comes before the emptiness check, so an id of only blanks drops the element. A blank
  // name falls back to the trimmed id.
  std::string_view id = trim_unicode(*raw_id);
  if (id.empty()) return std::nullopt;
  SubAgent s;
  s.id = std::string(id);
  std::string_view name = trim_unicode(text_key(element, "name").value_or(""));
  s.name = std::string(name.empty() ? id : name);
  s.description = std::string(trim_unicode(text_key(element, "description").value_or("")));
  return s;
}

std::optional<RemoteDeletion> remote_deletion_from_json(const json& element) {
  std::optional<std::string_view> raw_ts = text_key(element, "ts");
  if (!raw_ts) return std::nullopt;
  std::string_view ts = trim_unicode(*raw_ts);
  if (ts.empty()) return std::nullopt;
  std::optional<std::string_view> role = text_key(element, "role");
  // Only the exact role "assistant" maps to "agent"; any other, missing or non-string role counts
  // as "user".
  return RemoteDeletion{role && *role == "assistant" ? "agent" : "user", std::string(ts)};
}

std::vector<Agent> bridge_agents_from_answer(const json& answer, std::string_view bridge_base,
                                             std::string_view token, const std::vector<Agent>& local,
                                             const AgentPicture& picture) {
  const json* list = nullptr;
  // A bare array answer is used as it is, and an object must hold an "agents" array; anything else
  // gives an empty list, not an error.
  if (answer.is_array()) {
    list = &answer;
  } else if (answer.is_object()) {
    auto it = answer.find("agents");
    if (it != answer.end() && it->is_array()) list = &*it;
  }
  std::vector<Agent> out;
  if (!list) return out;
  for (const json& e : *list)
    if (auto a = bridge_agent_from_json(e, bridge_base, token, local, picture)) out.push_back(std::move(*a));
  return out;
}

std::vector<RemoteDeletion> remote_deletions_from_answer(const json& answer) {
  std::vector<RemoteDeletion> out;
  // Only an object with a "deleted" array yields entries; bad elements inside it are dropped one
  // by one.
  if (!answer.is_object()) return out;
  auto it = answer.find("deleted");
  if (it == answer.end() || !it->is_array()) return out;
  for (const json& e : *it)
    if (auto d = remote_deletion_from_json(e)) out.push_back(std::move(*d));
  return out;
}

std::optional<std::size_t> find_query_start(std::string_view text) {
  // Byte offset from the start of the text: "a/b?x=1" gives 3.
  std::size_t pos = text.find('?');
  if (pos == std::string_view::npos) return std::nullopt;
  return pos;
}

}  // namespace novra::model

#include "model/collections.hpp"

#include <nlohmann/json.hpp>

#include "model/unicode.hpp"

namespace novra::model {

using nlohmann::json;

std::vector<AgentSummary> collect_agent_summaries(const std::vector<Agent>& agents) {
  std::vector<AgentSummary> out;
  out.reserve(agents.size());
  for (const Agent& a : agents) out.push_back({a.id, a.name, a.role, a.model, a.status, a.connector.kind});
  return out;
}

std::vector<SupportAgentInfo> collect_support_agents(const std::vector<Agent>& agents) {
  std::vector<SupportAgentInfo> out;
  out.reserve(agents.size());
  for (const Agent& a : agents) out.push_back({a.id, a.name, a.connector.kind, a.status});
  return out;
}

std::vector<LocalUserView> collect_local_user_views(const std::vector<LocalUser>& users) {
  std::vector<LocalUserView> out;
  out.reserve(users.size());
  for (const LocalUser& u : users) out.push_back({u.login, u.createdTs});
  return out;
}

std::vector<DeviceView> collect_device_views(const std::vector<DeviceRecord>& devices) {
  std::vector<DeviceView> out;
  out.reserve(devices.size());
  for (const DeviceRecord& d : devices) out.push_back({d.deviceId, d.name, d.pairedAt, d.lastSeen, d.revoked});
  return out;
}

std::vector<std::string> collect_push_tokens(const std::vector<DeviceRecord>& devices, TimePoint now) {
  std::vector<std::string> out;
  for (const DeviceRecord& d : devices) {
    if (d.revoked || !d.apnsToken) continue;
    if (d.expiresAt) {
      // An expiry that does not read as a time keeps the device: the phone
      // still holds a token the API accepts.
      std::optional<Instant> expires = parse_rfc3339_instant(*d.expiresAt);
      if (expires && *expires <= instant_of(now)) continue;
    }
    out.push_back(*d.apnsToken);
  }
  return out;
}

void stamp_error_reports(std::vector<json>& reports, std::string_view device_id) {
  for (json& r : reports) {
    if (!r.is_object()) continue;
    r["loginType"] = "novra";
    if (!device_id.empty() && !r.contains("deviceId")) r["deviceId"] = std::string(device_id);
  }
}

json collect_upload_files(const std::vector<std::pair<std::string, std::string>>& files) {
  json out = json::array();
  for (const auto& [name, content] : files) out.push_back(json{{"filename", name}, {"contentBase64", content}});
  return out;
}

std::vector<bool> cleared_or_deleted(const std::vector<HistoryEntryKey>& entries,
                                     const std::optional<std::string>& clear_mark,
                                     const std::vector<DeletedEntry>& skip_list) {
  std::vector<bool> drop(entries.size(), false);
  // Marks and bridge timestamps come from different writers (fractions of
  // different lengths, "Z" or "+00:00"), so their texts do not order like the
  // instants they name: compare instants, and when either side is not a
  // time, leave the entry alone rather than lose a message.
  std::optional<Instant> mark;
  if (clear_mark) mark = parse_rfc3339_instant(*clear_mark);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!mark || entries[i].ts.empty()) continue;
    std::optional<Instant> at = parse_rfc3339_instant(entries[i].ts);
    if (at && *at <= *mark) drop[i] = true;
  }
  // Skip entries with a timestamp name one message each by that timestamp.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (drop[i] || entries[i].ts.empty()) continue;
    for (const DeletedEntry& s : skip_list) {
      if (s.ts && !s.ts->empty() && *s.ts == entries[i].ts && s.role == entries[i].role &&
          s.text == entries[i].text) {
        drop[i] = true;
        break;
      }
    }
  }
  // A skip entry without a timestamp records one deleted message whose time
  // was not known: it stands for the oldest match only, so a later message
  // with the same words ("ok", "да") is not hidden for ever. The oldest match
  // is taken even when the mark or a timed entry already drops it, so that
  // such an entry never hides a second, newer message.
  std::vector<bool> taken(entries.size(), false);
  for (const DeletedEntry& s : skip_list) {
    if (s.ts && !s.ts->empty()) continue;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (!taken[i] && entries[i].role == s.role && entries[i].text == s.text) {
        taken[i] = true;
        drop[i] = true;
        break;
      }
    }
  }
  return drop;
}

void retain_agents_except(std::vector<Agent>& agents, std::string_view id) {
  std::erase_if(agents, [&](const Agent& a) { return a.id == id; });
}

namespace {
constexpr std::string_view kZuraPrefix = "zura~";

bool on_zura_service(const Agent& a, const ZuraServiceUrl& on_service) {
  return a.connector.url && on_service && on_service(*a.connector.url);
}
}  // namespace

bool is_zura_agent(const Agent& agent, const ZuraServiceUrl& on_service) {
  return agent.id.starts_with(kZuraPrefix) || on_zura_service(agent, on_service);
}

void drop_zura_agents(std::vector<Agent>& agents, const ZuraServiceUrl& on_service) {
  std::erase_if(agents, [&](const Agent& a) { return is_zura_agent(a, on_service); });
}

void keep_zura_agents(std::vector<Agent>& agents, const ZuraServiceUrl& on_service) {
  std::erase_if(agents, [&](const Agent& a) { return !is_zura_agent(a, on_service); });
}

void drop_owner_zura_agents(std::vector<Agent>& agents, std::string_view owner, const ZuraServiceUrl& on_service) {
  std::erase_if(agents, [&](const Agent& a) {
    if (!a.id.starts_with(kZuraPrefix)) return on_zura_service(a, on_service);
    std::string_view rest = std::string_view(a.id).substr(kZuraPrefix.size());
    std::size_t bar = rest.find('~');
    if (bar == std::string_view::npos) return true;
    std::string_view own = rest.substr(0, bar);
    std::string_view tail = rest.substr(bar + 1);
    return own.empty() || tail.empty() || own == owner;
  });
}

std::vector<json> keep_complete_templates(const std::vector<json>& items) {
  auto filled = [](const json& item, const char* key) {
    auto it = item.find(key);
    return it != item.end() && it->is_string() && !is_blank(it->get_ref<const std::string&>());
  };
  std::vector<json> out;
  for (const json& item : items) {
    if (item.is_object() && filled(item, "key") && filled(item, "title")) out.push_back(item);
  }
  return out;
}

void prune_zura_hires(json& ops, std::int64_t now_unix) {
  if (!ops.is_object()) return;
  auto at_of = [](const json& op) -> std::optional<std::int64_t> {
    auto it = op.find("at");
    if (it == op.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
      auto u = it->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return std::nullopt;
  };
  auto age = [&](std::int64_t at) { return static_cast<__int128>(now_unix) - at; };
  for (auto it = ops.begin(); it != ops.end();) {
    const json& op = *it;
    std::string state;
    if (op.is_object()) {
      auto s = op.find("state");
      if (s != op.end() && s->is_string()) state = s->get<std::string>();
    }
    bool remove = false;
    std::optional<std::int64_t> at = op.is_object() ? at_of(op) : std::nullopt;
    if (state == "pending") remove = at && age(*at) >= 604800;
    else if (state == "hired") remove = age(at.value_or(0)) >= 600;
    it = remove ? ops.erase(it) : std::next(it);
  }
}

std::vector<std::pair<std::string, json>> strip_secret_keys(json& object) {
  std::vector<std::pair<std::string, json>> removed;
  if (!object.is_object()) return removed;
  auto& obj = object.get_ref<json::object_t&>();
  for (auto it = obj.begin(); it != obj.end();) {
    std::string lower = to_lower_full(it->first);
    bool secret = lower.find("token") != std::string::npos || lower.find("session") != std::string::npos ||
                  lower.find("secret") != std::string::npos || lower.find("password") != std::string::npos;
    if (secret) {
      removed.emplace_back(it->first, std::move(it->second));
      it = obj.erase(it);
    } else {
      ++it;
    }
  }
  return removed;
}

bool strings_contains(const std::vector<std::string>& list, std::string_view text) {
  for (const std::string& s : list)
    if (s == text) return true;
  return false;
}

Agent* find_agent_in_list(std::vector<Agent>& agents, std::string_view id) {
  for (Agent& a : agents)
    if (a.id == id) return &a;
  return nullptr;
}

bool is_plain_name(std::string_view text) {
  // A name that is empty, only dots and spaces ("..", " "), or that starts
  // with "-" is never a file's own name: it would address the folder itself,
  // its parent, or read as an option to a program the file is handed to.
  if (text.empty() || text.front() == '-') return false;
  if (text.find_first_not_of(". ") == std::string_view::npos) return false;
  for (unsigned char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
              c == '(' || c == ')' || c == '-' || c == '.' || c == '[' || c == ']' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace novra::model

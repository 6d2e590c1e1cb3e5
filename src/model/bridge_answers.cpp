#include "model/bridge_answers.hpp"

#include <chrono>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "bridge/bridge_entrances.hpp"
#include "bridge/bridge_requests.hpp"
#include "bridge/shared_clients.hpp"
#include "files/avatars.hpp"
#include "model/file_stems.hpp"
#include "model/unicode.hpp"
#include "shell/atomic_write.hpp"
#include "shell/helpers.hpp"

namespace novra::model {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A key of an object element as text; anything else counts as absent.
std::optional<std::string_view> text_key(const json& element, const char* key) {
  if (!element.is_object()) return std::nullopt;
  auto it = element.find(key);
  if (it == element.end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

bool ascii_starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// "scheme://authority" of an http(s) URL, or nullopt.
std::optional<std::string> origin_of(std::string_view url) {
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view scheme = url.substr(0, sep);
  if (!ascii_starts_with_nocase(scheme, "http") || (scheme.size() != 4 && scheme.size() != 5)) return std::nullopt;
  if (scheme.size() == 5 && scheme[4] != 's' && scheme[4] != 'S') return std::nullopt;
  std::size_t end = url.find_first_of("/?#", sep + 3);
  std::string_view origin = url.substr(0, end);
  if (origin.size() == sep + 3) return std::nullopt;  // no host
  return std::string(origin);
}

bool token_may_go_to(std::string_view url, std::string_view bridge_base) {
  return http::same_origin(url, bridge_base) || http::same_origin(url, bridge::entrance(0)) ||
         http::same_origin(url, bridge::entrance(1));
}

std::string extension_for(const std::optional<std::string>& content_type) {
  if (!content_type) return "jpg";
  if (content_type->find("png") != std::string::npos) return "png";
  if (content_type->find("webp") != std::string::npos) return "webp";
  if (content_type->find("gif") != std::string::npos) return "gif";
  return "jpg";
}

// Fetches and stores the picture; the stored file's path, or nullopt.
std::optional<std::string> download_avatar(std::string_view id, std::string_view avatar,
                                           std::string_view bridge_base, std::string_view token) {
  std::optional<std::string> url = resolve_avatar_url(bridge_base, avatar);
  if (!url) return std::nullopt;
  http::Request request = bridge::bridge_get(*url);
  if (token_may_go_to(request.url, bridge_base))
    request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  request.timeout = std::chrono::seconds(20);

  std::string body;
  bool refused = false;
  http::StreamHandler handler;
  handler.on_head = [&](const http::Response& head) {
    refused = head.status < 200 || head.status > 299;
    return !refused;
  };
  handler.on_data = [&](std::string_view chunk) {
    // A picture larger than this is not an agent picture; stop reading
    // rather than fill memory and disk with whatever the server sends.
    if (body.size() + chunk.size() > kMaxAvatarBytes) {
      refused = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  http::Outcome outcome = bridge::http_agent().stream(request, handler);
  if (!outcome || refused || outcome->status < 200 || outcome->status > 299 || body.empty()) return std::nullopt;
  if (!picture_kind(body)) return std::nullopt;

  auto dir = files::avatars_dir();
  if (!dir) return std::nullopt;
  std::string name = file_stem_for_key(id) + "-bridge." + extension_for(outcome->header("content-type"));
  fs::path path = *dir / name;
  if (!write_file_atomic(path, body)) return std::nullopt;
  return path_text(path);
}

}  // namespace

std::string_view agent_color_for_id(std::string_view id) {
  std::uint64_t h = 0;
  for (unsigned char b : id) h = h * 31 + b;
  return AGENT_PALETTE[h % AGENT_PALETTE.size()];
}

std::optional<std::string> resolve_avatar_url(std::string_view bridge_base, std::string_view avatar) {
  if (ascii_starts_with_nocase(avatar, "https://") || ascii_starts_with_nocase(avatar, "http://")) {
    if (!origin_of(avatar)) return std::nullopt;
    return std::string(avatar);
  }
  // "//host/x" would name another host; a backslash is read as a slash by
  // some parsers. Neither is a path on the bridge.
  if (!avatar.starts_with("/") || avatar.starts_with("//") || avatar.find('\\') != std::string_view::npos)
    return std::nullopt;
  std::optional<std::string> origin = origin_of(bridge_base);
  if (!origin) return std::nullopt;
  return *origin + std::string(avatar);
}

std::optional<std::string_view> picture_kind(std::string_view b) {
  if (b.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "png";
  if (b.starts_with("\xff\xd8\xff")) return "jpg";
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "gif";
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "webp";
  return std::nullopt;
}

std::optional<Agent> bridge_agent_from_json(const json& element, std::string_view bridge_base,
                                            std::string_view token, const std::vector<Agent>& local) {
  std::optional<std::string_view> id = text_key(element, "id");
  if (!id || id->empty()) return std::nullopt;

  Agent a;
  a.id = std::string(*id);
  a.name = std::string(text_key(element, "name").value_or("Agent"));
  a.role = std::string(text_key(element, "role").value_or(""));
  a.model = std::string(text_key(element, "model").value_or("sonnet"));
  a.status = "";
  if (a.name.empty()) {
    a.avatarInitial = "A";
  } else {
    // The full upper case of the first character only ("ß" gives "SS").
    std::string upper = upper_first(a.name);
    std::size_t rest = char_at(a.name, 0).length;
    a.avatarInitial = upper.substr(0, upper.size() - (a.name.size() - rest));
  }
  a.color = std::string(agent_color_for_id(a.id));

  a.connector.kind = "http";
  // The id goes into the path as one encoded segment: an id with "/", "?"
  // or ".." must not point the connector at another bridge address.
  a.connector.url = std::string(bridge_base) + "/api/agents/" + bridge::percent_encode_segment(a.id) + "/send";
  a.connector.token = std::string(token);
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

  const Agent* match = nullptr;
  for (const Agent& l : local) {
    if (l.id == a.id) {
      match = &l;
      break;
    }
  }
  bool have_picture = false;
  if (match && match->avatarPath) {
    std::error_code ec;
    if (fs::exists(fs::path(*match->avatarPath), ec)) {
      a.avatarPath = match->avatarPath;
      have_picture = true;
    }
  }
  if (!have_picture) {
    std::optional<std::string_view> avatar = text_key(element, "avatar");
    if (avatar && !avatar->empty()) a.avatarPath = download_avatar(a.id, *avatar, bridge_base, token);
  }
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
  return RemoteDeletion{role && *role == "assistant" ? "agent" : "user", std::string(ts)};
}

std::vector<Agent> bridge_agents_from_answer(const json& answer, std::string_view bridge_base,
                                             std::string_view token, const std::vector<Agent>& local) {
  const json* list = nullptr;
  if (answer.is_array()) {
    list = &answer;
  } else if (answer.is_object()) {
    auto it = answer.find("agents");
    if (it != answer.end() && it->is_array()) list = &*it;
  }
  std::vector<Agent> out;
  if (!list) return out;
  for (const json& e : *list)
    if (auto a = bridge_agent_from_json(e, bridge_base, token, local)) out.push_back(std::move(*a));
  return out;
}

std::vector<RemoteDeletion> remote_deletions_from_answer(const json& answer) {
  std::vector<RemoteDeletion> out;
  if (!answer.is_object()) return out;
  auto it = answer.find("deleted");
  if (it == answer.end() || !it->is_array()) return out;
  for (const json& e : *it)
    if (auto d = remote_deletion_from_json(e)) out.push_back(std::move(*d));
  return out;
}

std::optional<std::size_t> find_query_start(std::string_view text) {
  std::size_t pos = text.find('?');
  if (pos == std::string_view::npos) return std::nullopt;
  return pos;
}

}  // namespace novra::model

/*
 * Stores, removes and fetches agent pictures in the avatars directory. set_agent_avatar and
 * remove_agent_avatar change agents.json under agents_lock, tell the bridge afterwards outside the
 * lock for agents with an "http" connector, and return the list read again. bridge_agent_picture
 * uses a local picture when it exists, else downloads one through resolve_avatar_url, a
 * size-capped stream and picture_kind.
 */
#include "files/avatars.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <system_error>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "agents/registry.hpp"
#include "bridge/agent_base.hpp"
#include "bridge/bridge_entrances.hpp"
#include "bridge/bridge_requests.hpp"
#include "bridge/shared_clients.hpp"
#include "files/base64.hpp"
#include "model/file_stems.hpp"
#include "model/unicode.hpp"
#include "shell/app_log.hpp"
#include "shell/atomic_write.hpp"
#include "shell/helpers.hpp"

namespace novra::files {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 5> kAvatarExtensions = {"png", "jpg", "jpeg", "webp", "gif"};

std::string not_found(std::string_view agent_id) { return "Агент '" + std::string(agent_id) + "' не найден"; }

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// The bridge hears about the change; its answer only reaches the log, and
// an agent whose bridge address cannot be made out is not announced.
void tell_bridge(std::string_view agent_id, const std::optional<nlohmann::json>& body) {
  // With a body the picture is POSTed to base + "/avatar", without one that address gets a DELETE;
  // the outcome only reaches the log.
  auto base = bridge::bridge_agent_base(agent_id);
  if (!base) return;
  const bool upload = body.has_value();
  auto result = bridge::bridge_json_call(upload ? "POST" : "DELETE", base->base + "/avatar", body, false);
  std::string id(agent_id);
  if (result)
    app_log("bridge", upload ? "аватар " + id + " отправлен на мост" : "аватар " + id + " удалён на мосту");
  else
    app_log("bridge", (upload ? "не удалось отправить аватар " + id + " на мост: "
                              : "не удалось удалить аватар " + id + " на мосту: ") +
                          result.error());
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

// The bearer token goes only to the bridge's origin or the two entrances; an absolute avatar URL
// on another host is fetched without it.
bool token_may_go_to(std::string_view url, std::string_view bridge_base) {
  return http::same_origin(url, bridge_base) || http::same_origin(url, bridge::entrance(0)) ||
         http::same_origin(url, bridge::entrance(1));
}

// Chosen by substring from the content-type header, not from the bytes.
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
  // Failure covers a transport error, a refused head or oversized body, a non-2xx status, an empty
  // body, or bytes picture_kind does not recognise.
  if (!outcome || refused || outcome->status < 200 || outcome->status > 299 || body.empty()) return std::nullopt;
  if (!picture_kind(body)) return std::nullopt;

  auto dir = avatars_dir();
  if (!dir) return std::nullopt;
  // The "-bridge" suffix keeps this file apart from the "<stem>.<ext>" names set_agent_avatar
  // writes.
  std::string name = model::file_stem_for_key(id) + "-bridge." + extension_for(outcome->header("content-type"));
  fs::path path = *dir / name;
  if (!write_file_atomic(path, body)) return std::nullopt;
  return path_text(path);
}

}  // namespace

Result<std::vector<agents::Agent>> set_agent_avatar(std::string_view agent_id, std::string_view filename,
                                                    std::string_view data_base64) {
  // The extension comes from the filename only; the bytes are checked here just for size.
  std::string ext = type_extension(filename);
  bool allowed = false;
  for (auto e : kAvatarExtensions) allowed = allowed || e == ext;
  if (!allowed) return fail("Неподдерживаемый формат '" + ext + "'. Разрешены: PNG, JPG, WEBP, GIF");
  std::string bytes = TRY(decode_base64_payload(data_base64));
  if (bytes.empty()) return fail("Пустой файл аватара");
  if (bytes.size() > kAvatarSizeLimit) return fail("Файл аватара слишком большой (>8 МБ)");

  fs::path dir = TRY(avatars_dir());
  const std::string key = model::safe_file_stem(agent_id);
  const fs::path target = dir / (key + "." + ext);
  // The new picture is written aside first and put in place only once the
  // agent is known, so a failed read or save of agents.json keeps the
  // picture the agent has now.
  static std::atomic<unsigned> sequence{0};
  // Process id plus counter keep concurrent saves off one pending file: stem "a1", "png", pid 4242
  // and counter 3 give ".a1.png.4242-3.new". It is written before the lock is taken.
  const fs::path pending =
      dir / ("." + key + "." + ext + "." + std::to_string(::getpid()) + "-" + std::to_string(++sequence) + ".new");
  if (auto written = write_whole_file(pending, bytes); !written)
    return fail("Не удалось сохранить аватар: " + os_error_text(written.error()));

  bool bridge_agent = false;
  {
    std::lock_guard lock(agents::agents_lock());
    auto list = agents::list_agents();
    if (!list) {
      remove_quietly(pending);
      return fail(list.error());
    }
    // Matched by exact id; the failures before the rename remove the pending file.
    auto it = std::find_if(list->begin(), list->end(), [&](const agents::Agent& a) { return a.id == agent_id; });
    if (it == list->end()) {
      remove_quietly(pending);
      return fail(not_found(agent_id));
    }
    std::error_code ec;
    // The rename replaces a file of the same extension already in place.
    fs::rename(pending, target, ec);
    if (ec) {
      remove_quietly(pending);
      return fail("Не удалось сохранить аватар: " + os_error_text(ec.value()));
    }
    it->avatarPath = path_text(target);
    bridge_agent = it->connector.kind == "http";
    TRY_STATUS(agents::save_agents(*list));
    // One picture file per agent: the others go once the list points here.
    for (auto e : kAvatarExtensions)
      if (e != ext) remove_quietly(dir / (key + "." + std::string(e)));
  }

  if (bridge_agent) {
    nlohmann::json body = {{"contentBase64", base64_encode(bytes)}, {"filename", std::string(filename)}};
    tell_bridge(agent_id, body);
  }
  // Read again outside the lock, so the result may include other callers' changes.
  return agents::list_agents();
}

Result<std::vector<agents::Agent>> remove_agent_avatar(std::string_view agent_id) {
  bool bridge_agent = false;
  {
    std::lock_guard lock(agents::agents_lock());
    auto list = TRY(agents::list_agents());
    auto it = std::find_if(list.begin(), list.end(), [&](const agents::Agent& a) { return a.id == agent_id; });
    if (it == list.end()) return fail(not_found(agent_id));
    bridge_agent = it->connector.kind == "http";
    // avatarPath is cleared and saved even when no file can be removed below.
    std::optional<std::string> old = std::move(it->avatarPath);
    it->avatarPath.reset();
    auto dir = avatars_dir();
    // The stored path is removed only inside avatars/: agents.json may be
    // edited from outside, and its path must not name any other file.
    if (old && dir) {
      std::error_code ec_file, ec_dir;
      // canonical fails for a missing file, which is then left alone; the folder itself is never
      // removed.
      fs::path real = fs::canonical(fs::path(*old), ec_file);
      fs::path folder = fs::canonical(*dir, ec_dir);
      if (!ec_file && !ec_dir && real != folder && path_within(real, folder)) remove_quietly(real);
    }
    if (dir) {
      const std::string key = model::safe_file_stem(agent_id);
      // Every extension is swept, covering pictures whose stored path was absent or outside
      // avatars/.
      for (auto e : kAvatarExtensions) remove_quietly(*dir / (key + "." + std::string(e)));
    }
    TRY_STATUS(agents::save_agents(list));
  }
  if (bridge_agent) tell_bridge(agent_id, std::nullopt);
  return agents::list_agents();
}

std::optional<std::string> resolve_avatar_url(std::string_view bridge_base, std::string_view avatar) {
  // Absolute http(s) URLs are returned unchanged once origin_of accepts them.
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

// Only the leading bytes decide; WEBP needs 12 bytes because its marker starts at offset 8.
std::optional<std::string_view> picture_kind(std::string_view b) {
  if (b.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "png";
  if (b.starts_with("\xff\xd8\xff")) return "jpg";
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "gif";
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "webp";
  return std::nullopt;
}

std::optional<std::string> bridge_agent_picture(const bridge::AgentPictureAsk& ask) {
  // An error while checking counts as absent and falls through to the download.
  if (ask.local_picture) {
    std::error_code ec;
    if (fs::exists(fs::path(*ask.local_picture), ec)) return ask.local_picture;
  }
  if (ask.avatar.empty()) return std::nullopt;
  return download_avatar(ask.agent_id, ask.avatar, ask.bridge_base, ask.token);
}

}  // namespace novra::files

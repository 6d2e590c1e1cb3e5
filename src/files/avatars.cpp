#include "files/avatars.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <system_error>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "agents/registry.hpp"
#include "bridge/bridge_requests.hpp"
#include "conversations/agent_base.hpp"
#include "files/base64.hpp"
#include "model/unicode.hpp"
#include "shell/app_log.hpp"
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
  auto base = conversations::bridge_agent_base(agent_id);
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

}  // namespace

Result<std::vector<agents::Agent>> set_agent_avatar(std::string_view agent_id, std::string_view filename,
                                                    std::string_view data_base64) {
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
    auto it = std::find_if(list->begin(), list->end(), [&](const agents::Agent& a) { return a.id == agent_id; });
    if (it == list->end()) {
      remove_quietly(pending);
      return fail(not_found(agent_id));
    }
    std::error_code ec;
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
    std::optional<std::string> old = std::move(it->avatarPath);
    it->avatarPath.reset();
    auto dir = avatars_dir();
    // The stored path is removed only inside avatars/: agents.json may be
    // edited from outside, and its path must not name any other file.
    if (old && dir) {
      std::error_code ec_file, ec_dir;
      fs::path real = fs::canonical(fs::path(*old), ec_file);
      fs::path folder = fs::canonical(*dir, ec_dir);
      if (!ec_file && !ec_dir && real != folder && path_within(real, folder)) remove_quietly(real);
    }
    if (dir) {
      const std::string key = model::safe_file_stem(agent_id);
      for (auto e : kAvatarExtensions) remove_quietly(*dir / (key + "." + std::string(e)));
    }
    TRY_STATUS(agents::save_agents(list));
  }
  if (bridge_agent) tell_bridge(agent_id, std::nullopt);
  return agents::list_agents();
}

}  // namespace novra::files

#include "bridge/bridge_agents.hpp"

#include <mutex>

#include "bridge/set_aside.hpp"
#include "model/agent.hpp"
#include "shell/app_log.hpp"
#include "shell/atomic_write.hpp"
#include "shell/data_dir.hpp"

namespace novra::bridge {

namespace model = novra::model;

namespace fs = std::filesystem;

namespace {

// The agent registry's own lock and reader land with the registry; until
// then this lock serialises the bridge's read-modify-write of agents.json.
std::mutex& agents_mutex() {
  static std::mutex mu;
  return mu;
}

Result<fs::path> agents_path() { return TRY(data_dir()) / "agents.json"; }

Result<std::vector<model::Agent>> load_list(const fs::path& path) {
  auto read = read_state_file(path);
  if (!read) return fail("Не удалось прочитать agents.json: " + read.error());
  if (!*read) return std::vector<model::Agent>{};
  auto list = model::read_agent_list(**read);
  if (!list) return fail("Не удалось разобрать agents.json: " + list.error());
  return *list;
}

Status save_list(const fs::path& path, const std::vector<model::Agent>& list) {
  return write_file_atomic(path, model::serialize_agent_list_pretty(list));
}

bool is_http_under(const model::Agent& agent, std::string_view bridge, bool equal_counts) {
  return agent.connector.kind == "http" && agent.connector.url &&
         url_under_bridge(*agent.connector.url, bridge, equal_counts);
}

// Copies agents.json into a dated folder before a change that loses entries.
void keep_copy(const fs::path& path, std::string_view why) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  auto folder = make_set_aside_folder("agents-prezhnie");
  if (!folder) {
    app_log("bridge", "список агентов отложить не удалось: " + folder.error());
    return;
  }
  fs::copy_file(path, *folder / "agents.json", ec);
  if (ec) app_log("bridge", "список агентов отложить не удалось: " + ec.message());
  else app_log("bridge", std::string(why) + ": прежний список агентов сохранён в " + folder->string());
}

}  // namespace

bool url_under_bridge(std::string_view url, std::string_view bridge, bool equal_counts) {
  if (bridge.empty()) return false;
  if (url == bridge) return equal_counts;
  return url.size() > bridge.size() && url.substr(0, bridge.size()) == bridge && url[bridge.size()] == '/';
}

Result<int> drop_previous_account_agents(std::string_view bridge_url) {
  fs::path path = TRY(agents_path());
  std::lock_guard lock(agents_mutex());
  auto list = load_list(path);
  if (!list) {
    // A damaged list must not lock the user out: keep it as it is.
    app_log("bridge", "смена аккаунта: мостовые агенты прежнего не сняты — " + list.error());
    return 0;
  }
  std::vector<model::Agent> kept;
  int removed = 0;
  for (auto& a : *list) {
    if (is_http_under(a, bridge_url, false)) ++removed;
    else kept.push_back(std::move(a));
  }
  if (removed == 0) return 0;
  keep_copy(path, "смена аккаунта");
  TRY_STATUS(save_list(path, kept));
  app_log("bridge", "смена аккаунта: сняты мостовые агенты прежнего (" + std::to_string(removed) + ")");
  return removed;
}

Result<int> put_session_token_into_agents(std::string_view bridge_url, std::string_view token) {
  fs::path path = TRY(agents_path());
  std::lock_guard lock(agents_mutex());
  auto list = load_list(path);
  if (!list) return 0;
  int changed = 0;
  for (auto& a : *list) {
    if (!is_http_under(a, bridge_url, true) || a.connector.token == token) continue;
    a.connector.token = std::string(token);
    ++changed;
  }
  if (changed > 0) TRY_STATUS(save_list(path, *list));
  return changed;
}

Status clear_agent_list() {
  fs::path path = TRY(agents_path());
  std::lock_guard lock(agents_mutex());
  auto list = load_list(path);
  if (!list || !list->empty()) keep_copy(path, "выход");
  return save_list(path, {});
}

}  // namespace novra::bridge

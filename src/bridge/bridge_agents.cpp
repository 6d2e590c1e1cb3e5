/*
 * Edits agents.json under the registry lock during sign-in and sign-out. It removes the http
 * agents of a previous bridge, writes the session token into the current bridge's agents, or
 * empties the list. Before any change that loses entries, it copies the file into a set-aside
 * folder.
 */
#include "bridge/bridge_agents.hpp"

#include <mutex>

#include "bridge/set_aside.hpp"
#include "agents/registry.hpp"
#include "model/agent.hpp"
#include "shell/app_log.hpp"
#include "shell/atomic_write.hpp"
#include "shell/data_dir.hpp"

namespace novra::bridge {

namespace model = novra::model;

namespace fs = std::filesystem;

namespace {

Result<fs::path> agents_path() { return TRY(data_dir()) / "agents.json"; }

bool is_http_under(const model::Agent& agent, std::string_view bridge, bool equal_counts) {
  return agent.connector.kind == "http" && agent.connector.url &&
         url_under_bridge(*agent.connector.url, bridge, equal_counts);
}

// Copies agents.json into a dated folder before a change that loses entries.
void keep_copy(const fs::path& path, std::string_view why) {
  // Failures are only logged; the change that follows goes ahead without a copy.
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

// Passes equal_counts false, so an agent whose URL equals the bridge exactly is kept. The copy and
// the save happen only when something was removed.
Result<int> drop_previous_account_agents(std::string_view bridge_url) {
  fs::path path = TRY(agents_path());
  std::lock_guard lock(agents::agents_lock());
  auto list = agents::list_agents();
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
  TRY_STATUS(agents::save_agents(kept));
  app_log("bridge", "смена аккаунта: сняты мостовые агенты прежнего (" + std::to_string(removed) + ")");
  return removed;
}

Result<int> put_session_token_into_agents(std::string_view bridge_url, std::string_view token) {
  fs::path path = TRY(agents_path());
  std::lock_guard lock(agents::agents_lock());
  auto list = agents::list_agents();
  // An unreadable list changes nothing and reports 0.
  if (!list) return 0;
  int changed = 0;
  for (auto& a : *list) {
    // Agents that already hold the token are skipped, so an unchanged list is not rewritten.
    if (!is_http_under(a, bridge_url, true) || a.connector.token == token) continue;
    a.connector.token = std::string(token);
    ++changed;
  }
  if (changed > 0) TRY_STATUS(agents::save_agents(*list));
  return changed;
}

Status clear_agent_list() {
  fs::path path = TRY(agents_path());
  std::lock_guard lock(agents::agents_lock());
  auto list = agents::list_agents();
  // A copy is kept when the list is unreadable or non-empty; an empty list is then saved in either
  // case.
  if (!list || !list->empty()) keep_copy(path, "выход");
  return agents::save_agents({});
}

}  // namespace novra::bridge

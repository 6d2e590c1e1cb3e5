#include "bridge/bridge_agents.hpp"

#include <nlohmann/json.hpp>

#include <mutex>

#include "bridge/set_aside.hpp"
#include "shell/app_log.hpp"
#include "shell/atomic_write.hpp"
#include "shell/data_dir.hpp"

namespace novra::bridge {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Until the agent registry offers its reader and writer, the entries are
// edited as they are stored: every field of an entry is kept byte for byte
// except the ones changed here.
std::mutex& agents_mutex() {
  static std::mutex mu;
  return mu;
}

Result<fs::path> agents_path() { return TRY(data_dir()) / "agents.json"; }

// The list, or an error text when the file exists but is not a list.
Result<json> load_list(const fs::path& path) {
  auto read = read_state_file(path);
  if (!read) return fail("Не удалось прочитать agents.json: " + read.error());
  if (!*read) return json::array();
  json v = json::parse(**read, nullptr, false);
  if (v.is_discarded() || !v.is_array()) return fail("Не удалось разобрать agents.json: это не список агентов");
  return v;
}

Status save_list(const fs::path& path, const json& list) { return write_file_atomic(path, list.dump(2)); }

bool is_http_under(const json& agent, std::string_view bridge, bool equal_counts) {
  if (!agent.is_object()) return false;
  auto c = agent.find("connector");
  if (c == agent.end() || !c->is_object()) return false;
  auto kind = c->find("kind");
  auto url = c->find("url");
  if (kind == c->end() || !kind->is_string() || kind->get<std::string>() != "http") return false;
  if (url == c->end() || !url->is_string()) return false;
  return url_under_bridge(url->get<std::string>(), bridge, equal_counts);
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
  json kept = json::array();
  int removed = 0;
  for (auto& a : *list) {
    if (is_http_under(a, bridge_url, false)) ++removed;
    else kept.push_back(a);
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
    if (!is_http_under(a, bridge_url, true)) continue;
    auto& c = a["connector"];
    if (c.value("token", std::string()) == token && c.contains("token")) continue;
    c["token"] = std::string(token);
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
  return save_list(path, json::array());
}

}  // namespace novra::bridge

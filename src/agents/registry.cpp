#include "agents/registry.hpp"

#include <shared_mutex>

#include "agents/ssh_hosts.hpp"
#include "shell/atomic_write.hpp"
#include "shell/data_dir.hpp"
#include "shell/helpers.hpp"

namespace novra::agents {
namespace {

struct SaveFilterSlot {
  std::shared_mutex mu;
  SaveFilter filter;
};

SaveFilterSlot& save_filter_slot() {
  static SaveFilterSlot slot;
  return slot;
}

Result<std::filesystem::path> agents_file() {
  auto dir = TRY(data_dir());
  return dir / "agents.json";
}

Result<std::vector<Agent>> read_agents_file() {
  auto path = TRY(agents_file());
  auto bytes = read_state_file(path);
  if (!bytes) return fail("Не удалось прочитать agents.json: " + bytes.error());
  if (!*bytes) return std::vector<Agent>{};
  if (!is_valid_utf8(**bytes))
    return fail("Не удалось прочитать agents.json: stream did not contain valid UTF-8");
  auto list = model::read_agent_list(**bytes);
  if (!list) return fail("Не удалось разобрать agents.json: " + list.error());
  return list;
}

}  // namespace

std::mutex& agents_lock() {
  static std::mutex lock;
  return lock;
}

void set_agents_save_filter(SaveFilter filter) {
  auto& slot = save_filter_slot();
  std::unique_lock lock(slot.mu);
  slot.filter = std::move(filter);
}

Result<std::vector<Agent>> list_agents() { return read_agents_file(); }

Status save_agents(const std::vector<Agent>& agents) {
  auto path = TRY(agents_file());
  SaveFilter filter;
  {
    auto& slot = save_filter_slot();
    std::shared_lock lock(slot.mu);
    filter = slot.filter;
  }
  std::string text;
  if (filter) {
    auto kept = TRY(filter(agents));
    text = model::serialize_agent_list_pretty(kept);
  } else {
    text = model::serialize_agent_list_pretty(agents);
  }
  return write_file_atomic(path, text);
}

Result<std::vector<Agent>> add_agent(const Agent& agent) {
  // Checked before anything is read, so a bad address is refused even when
  // agents.json is damaged.
  if (agent.connector.kind == "ssh") {
    if (!agent.connector.host) return fail("Для ssh-агента нужен адрес машины (host)");
    TRY(validate_agent_host(*agent.connector.host, agent.connector.user));
  }
  std::lock_guard lock(agents_lock());
  auto list = TRY(list_agents());
  auto it = std::find_if(list.begin(), list.end(), [&](const Agent& a) { return a.id == agent.id; });
  if (it != list.end()) {
    // An agent of a bridge stays one: a record sent back by the window (a
    // new model, a new name) never turns it into an agent this computer
    // would start with `claude` or reach with `ssh`.
    Agent next = agent;
    if (it->connector.kind == "http" && next.connector.kind != "http") next.connector = it->connector;
    *it = std::move(next);
  } else
    list.push_back(agent);
  TRY_STATUS(save_agents(list));
  return list;
}

Result<std::vector<Agent>> remove_agent(const std::string& agent_id) {
  std::lock_guard lock(agents_lock());
  auto list = TRY(list_agents());
  std::erase_if(list, [&](const Agent& a) { return a.id == agent_id; });
  TRY_STATUS(save_agents(list));
  return list;
}

Result<std::vector<Agent>> clear_agents() {
  std::lock_guard lock(agents_lock());
  TRY_STATUS(save_agents({}));
  return std::vector<Agent>{};
}

Status set_agent_setting(const std::string& agent_id, const std::string& key, bool value) {
  std::lock_guard lock(agents_lock());
  auto list = TRY(list_agents());
  auto it = std::find_if(list.begin(), list.end(), [&](const Agent& a) { return a.id == agent_id; });
  if (it == list.end()) return fail("Агент '" + agent_id + "' не найден");
  it->settings[key] = value;
  return save_agents(list);
}

Result<Agent> find_agent(std::string_view agent_id) {
  auto list = TRY(list_agents());
  for (auto& a : list)
    if (a.id == agent_id) return std::move(a);
  return fail("Агент '" + std::string(agent_id) + "' не найден");
}

}  // namespace novra::agents

#include "agents/registry.hpp"

#include <memory>
#include <optional>
#include <shared_mutex>

#include "agents/ssh_hosts.hpp"
#include "shell/atomic_write.hpp"
#include "shell/data_dir.hpp"
#include "shell/file_identity.hpp"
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

Result<std::vector<Agent>> read_agents_file(const std::filesystem::path& path) {
  auto bytes = read_state_file(path);
  if (!bytes) return fail("Не удалось прочитать agents.json: " + bytes.error());
  if (!*bytes) return std::vector<Agent>{};
  if (!is_valid_utf8(**bytes))
    return fail("Не удалось прочитать agents.json: stream did not contain valid UTF-8");
  auto list = model::read_agent_list(**bytes);
  if (!list) return fail("Не удалось разобрать agents.json: " + list.error());
  return list;
}

// The list as last read or written here, its compact text (what
// list_agents answers) and the identity of the file it stands for.
struct KnownAgents {
  std::filesystem::path path;
  FileIdentity identity;
  std::vector<Agent> list;
  std::string compact;
};

struct KnownSlot {
  std::mutex mu;
  std::shared_ptr<const KnownAgents> known;
};

KnownSlot& known_slot() {
  static KnownSlot slot;
  return slot;
}

void remember(std::shared_ptr<const KnownAgents> known) {
  auto& slot = known_slot();
  std::lock_guard lock(slot.mu);
  slot.known = std::move(known);
}

// The list of agents.json: the one known while the file is unchanged, else
// read anew (and kept when the file is settled, see shell/file_identity.hpp).
Result<std::shared_ptr<const KnownAgents>> known_agents() {
  auto path = TRY(agents_file());
  std::optional<FileIdentity> identity = file_identity(path);
  {
    auto& slot = known_slot();
    std::lock_guard lock(slot.mu);
    if (slot.known && identity && slot.known->path == path && slot.known->identity == *identity) return slot.known;
  }
  bool settled = identity && file_settled(*identity);
  auto list = read_agents_file(path);
  if (!list) {
    remember(nullptr);
    return fail(list.error());
  }
  auto fresh = std::make_shared<KnownAgents>();
  fresh->path = path;
  fresh->compact = model::serialize_agent_list(*list);
  fresh->list = std::move(*list);
  if (settled) {
    fresh->identity = *identity;
    remember(fresh);
  } else {
    remember(nullptr);
  }
  return fresh;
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

Result<std::vector<Agent>> list_agents() { return TRY(known_agents())->list; }

Result<std::string> list_agents_json() { return TRY(known_agents())->compact; }

Status save_agents(const std::vector<Agent>& agents) {
  auto path = TRY(agents_file());
  SaveFilter filter;
  {
    auto& slot = save_filter_slot();
    std::shared_lock lock(slot.mu);
    filter = slot.filter;
  }
  auto written = std::make_shared<KnownAgents>();
  written->path = path;
  written->list = filter ? TRY(filter(agents)) : agents;
  auto saved = write_file_atomic(path, model::serialize_agent_list_pretty(written->list));
  auto identity = saved ? file_identity(path) : std::nullopt;
  if (!identity) {
    remember(nullptr);
    return saved;
  }
  // Every save leaves what it wrote as the known list: the file is a new
  // one (the writer renames it into place), known by its new identity.
  written->identity = *identity;
  written->compact = model::serialize_agent_list(written->list);
  remember(written);
  return {};
}

namespace {

Status check_ssh_address(const Agent& agent) {
  if (agent.connector.kind != "ssh") return {};
  if (!agent.connector.host) return fail("Для ssh-агента нужен адрес машины (host)");
  TRY(validate_agent_host(*agent.connector.host, agent.connector.user));
  return {};
}

// A folder on this computer as it is stored: a leading "~" is the profile
// folder (what a user types, and what `claude` itself shows), written out
// because every start of the agent uses the folder as stored and no shell
// expands it there. Anything else is kept as it was given.
std::optional<std::string> expanded_local_folder(const Agent& agent) {
  const auto& dir = agent.connector.configDir;
  if (agent.connector.kind != "local" || !dir) return std::nullopt;
  if (*dir != "~" && !dir->starts_with("~/")) return std::nullopt;
  auto home = home_dir();
  if (!home) return std::nullopt;
  return path_text(*home) + dir->substr(1);
}

// Advice on the folder of an agent on this computer, before it is saved:
// the agents a scan found, and a script that creates the folder later, are
// added without it. The texts name the folder as the user gave it; the
// operating system's own wording never reaches the window.
Status advised_local_folder(const Agent& agent) {
  const auto& dir = agent.connector.configDir;
  if (agent.connector.kind != "local" || !dir || dir->empty()) return {};
  std::string path;
  if (auto expanded = expanded_local_folder(agent)) {
    path = std::move(*expanded);
  } else if (dir->starts_with('/')) {
    path = *dir;
  } else {
    return fail("Укажите полный путь к папке агента (от / или ~/): " + *dir);
  }
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  // A folder that is not there yet is usually one the assistant has not
  // signed in for: that sign-in is what makes it, and until then every
  // message fails, so the user learns both before connecting.
  if (st.type() == std::filesystem::file_type::not_found)
    return fail("Папка агента не найдена: " + *dir +
                ". Проверьте путь. Если он верный, папка появится, когда вы войдёте в Claude CLI для этого агента: "
                "выполните в терминале CLAUDE_CONFIG_DIR=" +
                shell_word(*dir) +
                " claude. До входа сообщения агенту не дойдут (ошибка «Каталог конфигурации агента не найден»). "
                "Подключить агента можно и сейчас.");
  if (ec) return fail("Не удалось открыть папку агента " + *dir + ". Проверьте путь и права на папку.");
  if (!std::filesystem::is_directory(st)) return fail(*dir + " — это файл, а не папка агента");
  return {};
}

}  // namespace

Status check_agent(const Agent& agent) {
  TRY_STATUS(check_ssh_address(agent));
  return advised_local_folder(agent);
}

Result<std::vector<Agent>> add_agent(const Agent& agent) {
  // Checked before anything is read, so a bad address is refused even when
  // agents.json is damaged.
  TRY_STATUS(check_ssh_address(agent));
  std::lock_guard lock(agents_lock());
  auto list = TRY(list_agents());
  auto it = std::find_if(list.begin(), list.end(), [&](const Agent& a) { return a.id == agent.id; });
  // Only the SSH address is refused: whether the folder of an agent on this
  // computer is there yet is advice for the connect dialog (check_agent).
  Agent next = agent;
  if (auto folder = expanded_local_folder(agent)) next.connector.configDir = std::move(*folder);
  if (it != list.end()) {
    // An agent of a bridge stays one: a record sent back by the window (a
    // new model, a new name) never turns it into an agent this computer
    // would start with `claude` or reach with `ssh`.
    if (it->connector.kind == "http" && next.connector.kind != "http") next.connector = it->connector;
    *it = std::move(next);
  } else {
    list.push_back(std::move(next));
  }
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

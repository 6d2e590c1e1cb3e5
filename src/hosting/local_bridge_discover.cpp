// The wizard's discovery step: agents that already run for this user, found
// by their configuration folders (~/.claude-*), start scripts (~/start-*.sh)
// and tmux sessions, written as the wizard bridge's agents.json.
#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "hosting/local_bridge.hpp"
#include "hosting/local_bridge_tools.hpp"
#include "model/json_writer.hpp"
#include "model/unicode.hpp"
#include "shell/helpers.hpp"
#include "shell/whole_file.hpp"

namespace novra::hosting {

namespace fs = std::filesystem;

namespace {

// Takes the title from the first "# " heading within the first 20 lines of CLAUDE.md, trimmed. A
// bare "#" line, an unreadable file or invalid UTF-8 gives nothing, and the caller then shows the
// folder suffix.
std::optional<std::string> claude_title(const fs::path& folder) {
  auto text = read_file_bytes(folder / "CLAUDE.md", 1u << 20);
  if (!text || !model::is_valid_utf8(*text)) return std::nullopt;
  auto lines = wizard::lines_of(*text);
  for (std::size_t i = 0; i < lines.size() && i < 20; ++i) {
    std::string line = wizard::trimmed(lines[i]);
    if (line.size() >= 3 && line.starts_with("# ")) return wizard::trimmed(std::string_view(line).substr(2));
  }
  return std::nullopt;
}

// The first line starting with either assignment decides. All leading and trailing double quotes
// are stripped, then single quotes, so CLAUDE_CONFIG_DIR="'/x'" gives /x. The value is not
// shell-expanded, and an unreadable file gives nothing.
std::optional<std::string> script_config_dir(const fs::path& script) {
  auto text = read_file_bytes(script, 1u << 20);
  if (!text || !model::is_valid_utf8(*text)) return std::nullopt;
  for (const auto& raw : wizard::lines_of(*text)) {
    std::string line = wizard::trimmed(raw);
    for (std::string_view prefix : {"export CLAUDE_CONFIG_DIR=", "CLAUDE_CONFIG_DIR="}) {
      if (!line.starts_with(prefix)) continue;
      std::string_view v = std::string_view(line).substr(prefix.size());
      while (!v.empty() && v.front() == '"') v.remove_prefix(1);
      while (!v.empty() && v.back() == '"') v.remove_suffix(1);
      while (!v.empty() && v.front() == '\'') v.remove_prefix(1);
      while (!v.empty() && v.back() == '\'') v.remove_suffix(1);
      return std::string(v);
    }
  }
  return std::nullopt;
}

// Lists the names of a folder's entries. A failure to open the folder sets ec. A failure partway
// through is cleared and ends the listing with the entries read so far, so callers see only the
// first kind.
std::vector<std::pair<std::string, fs::path>> listing(const fs::path& dir, std::error_code& ec) {
  std::vector<std::pair<std::string, fs::path>> out;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) {
      ec.clear();
      break;
    }
    out.emplace_back(path_text(it->path().filename()), it->path());
  }
  return out;
}

// Removes the prefix as many times as it repeats, so .claude-.claude-x gives x.
std::string strip_all_prefix(std::string s, std::string_view prefix) {
  while (!prefix.empty() && s.starts_with(prefix)) s.erase(0, prefix.size());
  return s;
}

// A tmux session belongs to an agent when it is named by the agent's id,
// alone or followed by "-" or "_" and more ("ops", "ops-main", "ops_2"), in
// any letter case.
bool session_matches(const std::string& session, const std::string& id) {
  // Compared case-folded. The byte after the id must be - or _, so ops matches ops_2 but not opsx.
  std::string s = model::to_lower_full(session), i = model::to_lower_full(id);
  if (i.empty() || !s.starts_with(i)) return false;
  return s.size() == i.size() || s[i.size()] == '-' || s[i.size()] == '_';
}

nlohmann::json nullable(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

}  // namespace

// Lowercases the text, keeps letters, digits and -, and turns every other character or invalid
// sequence into -, so "My Agent" gives my-agent. A taken id gets -2 up to -99 appended, and each
// result is recorded in given. After -99, base is returned although it is already in given. Empty
// text gives an empty id.
std::string unique_agent_id(std::string_view text, std::set<std::string>& given) {
  std::string lower = model::to_lower_full(text), base;
  for (std::size_t i = 0; i < lower.size();) {
    auto c = model::char_at(lower, i);
    if ((c.valid && model::is_letter_or_digit(c.code)) || c.code == U'-')
      base.append(lower, i, c.length);
    else
      base += '-';
    i += c.length;
  }
  if (given.insert(base).second) return base;
  for (int n = 2; n <= 99; ++n) {
    std::string candidate = base + "-" + std::to_string(n);
    if (given.insert(candidate).second) return candidate;
  }
  return base;
}

Result<model::LbwDiscoverResult> lbw_discover_agents() {
  fs::path home = TRY(wizard::home());
  fs::path root = TRY(local_bridge_dir());
  std::set<std::string> given;
  std::vector<model::LbwAgentEntry> agents;
  std::vector<std::string> log;

  log.push_back("Сканирую ~/.claude-* ...");
  std::error_code ec;
  auto entries = listing(home, ec);
  if (ec) log.push_back("Не удалось прочитать " + path_text(home) + ": " + os_error_text(ec.value()));
  // An entry must start with .claude-, must not end in .json, and must be a folder; links to
  // folders count, since is_directory follows them.
  for (const auto& [name, path] : entries) {
    std::error_code dir_ec;
    if (name.size() < 8 || !name.starts_with(".claude-") || name.ends_with(".json") ||
        !fs::is_directory(path, dir_ec))
      continue;
    std::string suffix = strip_all_prefix(name, ".claude-");
    // An agent without a name of its own cannot be told apart or matched.
    if (suffix.empty()) continue;
    // The id is made from the suffix; the shown name is CLAUDE.md's title when there is one.
    std::string id = unique_agent_id(suffix, given);
    if (id.empty()) continue;
    std::string shown = claude_title(path).value_or(suffix);
    std::optional<std::string> script;
    // start-<suffix>.sh is preferred over start_<suffix>.sh, and the raw suffix is used, not the
    // id.
    for (const std::string& file : {"start-" + suffix + ".sh", "start_" + suffix + ".sh"}) {
      std::error_code st;
      if (fs::exists(fs::symlink_status(home / file, st))) {
        script = path_text(home / file);
        break;
      }
    }
    log.push_back("  Найден: " + shown + " (" + path_text(path) + ")");
    agents.push_back({id, shown, path_text(path), script, std::nullopt, "claude_dir"});
  }

  log.push_back("Сканирую ~/start-*.sh ...");
  ec.clear();
  // The home folder is listed again; agents from the first pass stay in agents and their ids stay
  // in given.
  entries = listing(home, ec);
  if (ec) log.push_back("Не удалось прочитать ~/: " + os_error_text(ec.value()));
  for (const auto& [name, path] : entries) {
    if (name.size() < 6 || !name.starts_with("start-") || !name.ends_with(".sh")) continue;
    auto config = script_config_dir(path);
    // Every trailing .sh is removed, so start-a.sh.sh gives a.
    std::string stem = strip_all_prefix(name, "start-");
    while (stem.ends_with(".sh")) stem.resize(stem.size() - 3);
    if (stem.empty()) continue;
    // A script is skipped when its stem equals an id already found, or when its CLAUDE_CONFIG_DIR
    // equals an agent's folder text exactly. The stem is compared as written, not converted to an
    // id.
    bool known = std::any_of(agents.begin(), agents.end(), [&](const model::LbwAgentEntry& a) {
      return a.id == stem || (config && a.configDir == *config);
    });
    if (known) continue;
    std::string id = unique_agent_id(stem, given);
    if (id.empty()) continue;
    // Without a config line the folder is taken to be ~/.claude-<stem>, whether or not it exists.
    std::string dir = config ? *config : path_text(home) + "/.claude-" + stem;
    log.push_back("  Скрипт: " + name + " → " + dir);
    agents.push_back({id, stem, dir, path_text(path), std::nullopt, "start_script"});
  }

  log.push_back("Проверяю tmux-сессии...");
  process::Invocation plan;
  plan.program = "tmux";
  plan.args = {"ls", "-F", "#{session_name}"};
  auto out = wizard::run_tool(plan, wizard::tool_limit());
  // Only a failure to start tmux is logged. A non-zero exit, such as when no tmux server runs, or
  // a timeout adds nothing.
  if (!out && out.error().kind == process::Failure::Kind::start) {
    log.push_back("  tmux не найден или нет сессий");
  } else if (out && out->exit_code == 0) {
    for (const auto& raw : wizard::lines_of(model::lossy_utf8(out->out))) {
      std::string session = wizard::trimmed(raw);
      if (session.empty()) continue;
      // Each session goes to the first agent it matches; a later session matching the same agent
      // replaces the earlier one.
      auto it = std::find_if(agents.begin(), agents.end(),
                             [&](const model::LbwAgentEntry& a) { return session_matches(session, a.id); });
      if (it != agents.end()) {
        it->tmuxSession = session;
        log.push_back("  tmux: " + session + " → агент " + it->id);
      } else {
        log.push_back("  tmux: " + session + " (не сопоставлен с агентом)");
      }
    }
  }
  log.push_back(agents.empty() ? std::string("Локальных агентов не найдено")
                               : "Итого агентов: " + std::to_string(agents.size()));

  nlohmann::json list = nlohmann::json::array();
  for (const auto& a : agents)
    list.push_back({{"configDir", a.configDir},
                    {"directLocal", true},
                    {"id", a.id},
                    {"model", "sonnet"},
                    {"name", a.name},
                    {"role", "Агент"},
                    {"startScript", nullable(a.startScript)},
                    {"status", "online"},
                    {"tmuxSession", nullable(a.tmuxSession)}});
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // _generatedAt is Unix seconds as a string, clamped to 0 for a clock before the epoch. model,
  // role and status above are the same for every agent.
  nlohmann::json file = {{"_generatedAt", std::to_string(std::max<long long>(0, now.count()))},
                         {"_generatedBy", "NOVRA local bridge wizard"},
                         {"agents", std::move(list)},
                         {"timeoutSec", 120}};
  fs::path target = root / "agents.json";
  // Overwrites agents.json in place. The install root is not created here, so this fails until the
  // deploy step has made it.
  FILE* f = std::fopen(target.c_str(), "wb");
  std::string text = model::write_json(file, model::Style::pretty);
  if (!f) return fail("Запись agents.json: " + os_error_text(errno));
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  int e = errno;
  // When the write itself failed, its errno is reported rather than the close's.
  if (std::fclose(f) != 0 || !ok) return fail("Запись agents.json: " + os_error_text(ok ? errno : e));
  log.push_back("agents.json записан: " + path_text(target));
  return model::LbwDiscoverResult{true, std::move(agents), path_text(target), std::move(log)};
}

}  // namespace novra::hosting

/*
 * Scans this computer's profile folder for folders whose names begin with ".claude" and that hold
 * settings.json or CLAUDE.md, and builds one record per folder. Each record takes its name,
 * activity time, memory flag, CLAUDE.md role and detected model from that folder. Local records
 * are never marked running, though the sort would put running records first and then order by
 * lowercased name. discover_agents sends a given target to the SSH scan instead.
 */
#include "agents/discovery.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "agents/activity.hpp"
#include "agents/model_detect.hpp"
#include "model/printed_text.hpp"
#include "model/unicode.hpp"
#include "shell/app_log.hpp"
#include "shell/helpers.hpp"
#include "shell/whole_file.hpp"

namespace novra::agents {
namespace fs = std::filesystem;

namespace {

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link still counts as present; an error
  // leaves a status that exists() reports as false.
  return fs::exists(fs::symlink_status(p, ec));
}

bool has_memory(const fs::path& dir) {
  if (entry_exists(dir / "MEMORY.md")) return true;
  std::error_code ec;
  // Any entry named memory in any subfolder of projects counts; a missing projects folder sets ec
  // and ends the loop at once.
  for (fs::directory_iterator it(dir / "projects", ec), end; !ec && it != end; it.increment(ec))
    if (entry_exists(it->path() / "memory")) return true;
  return false;
}

DiscoveredAgent local_record(const std::string& folder) {
  fs::path dir(folder);
  DiscoveredAgent a;
  a.name = discovered_agent_name(folder);
  a.configDir = folder;
  a.machine = "local";
  a.running = false;
  a.lastActivity = config_folder_activity(dir);
  a.hasMemory = has_memory(dir);
  // CLAUDE.md text that is not valid UTF-8 leaves the role empty.
  if (auto text = read_file_tail(dir / "CLAUDE.md"); text && is_valid_utf8(*text))
    a.role = role_from_claude_md(*text);
  a.model = detect_agent_model(a.name, folder);
  a.suggestedConnector = Connector{.kind = "local", .configDir = folder};
  return a;
}

}  // namespace

std::string discovered_agent_name(std::string_view path) {
  std::string_view trimmed = path;
  while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\'))
    trimmed.remove_suffix(1);
  auto sep = trimmed.find_last_of("/\\");
  std::string_view last = sep == std::string_view::npos ? trimmed : trimmed.substr(sep + 1);
  // An empty or non-UTF-8 last component falls back to the whole path. Example:
  // "/home/u/.claude-work/" loses its trailing slash, gives ".claude-work" and then "work".
  std::string_view text = last.empty() || !is_valid_utf8(last) ? path : last;
  // The size must exceed 8, so ".claude-" on its own is not cut to an empty name; it falls through
  // and becomes "claude-".
  if (text.size() > 8 && text.starts_with(".claude-")) return std::string(text.substr(8));
  if (text == ".claude") return "claude";
  while (!text.empty() && text.front() == '.') text.remove_prefix(1);
  return std::string(text);
}

void push_unique_dir(const std::string& path, std::set<std::string>& seen,
                     std::vector<std::string>& list) {
  std::string key = path;
  while (!key.empty() && key.back() == '/') key.pop_back();
  if (!seen.insert(key).second) return;
  list.push_back(path);
}

std::optional<std::string> role_from_claude_md(std::string_view text) {
  for (auto line : model::split_lines(text)) {
    auto t = model::trim_unicode(line);
    if (t.empty()) continue;
    while (!t.empty() && t.front() == '#') t.remove_prefix(1);
    t = model::trim_unicode(t);
    if (t.empty()) continue;
    return model::first_chars(t, 80);
  }
  return std::nullopt;
}

std::vector<DiscoveredAgent> discover_local_agents() {
  app_log("discovery", "локальное обнаружение агентов");
  std::vector<std::string> folders;
  std::set<std::string> seen;
  if (auto home = home_dir()) {
    std::error_code ec;
    for (fs::directory_iterator it(*home, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code e2;
      if (!fs::is_directory(it->path(), e2)) continue;
      std::string name = it->path().filename().string();
      if (name.size() < 7 || !name.starts_with(".claude") || !is_valid_utf8(name)) continue;
      if (!entry_exists(it->path() / "settings.json") && !entry_exists(it->path() / "CLAUDE.md"))
        continue;
      push_unique_dir(path_text(it->path()), seen, folders);
    }
  }

  std::vector<DiscoveredAgent> result;
  result.reserve(folders.size());
  for (const auto& folder : folders) result.push_back(local_record(folder));
  // stable_sort keeps the directory listing order for names that are equal once lowercased.
  std::stable_sort(result.begin(), result.end(), [](const DiscoveredAgent& a, const DiscoveredAgent& b) {
    if (a.running != b.running) return a.running;
    return model::to_lower_full(a.name) < model::to_lower_full(b.name);
  });
  app_log("discovery", "найдено локальных агентов: " + std::to_string(result.size()));
  return result;
}

Result<std::vector<DiscoveredAgent>> discover_agents(const std::optional<SshTarget>& target) {
  if (target) return discover_over_ssh(*target);
  return discover_local_agents();
}

}  // namespace novra::agents

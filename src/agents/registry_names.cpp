// Names derived from registry entries: short names and session file paths.
#include "agents/registry.hpp"
#include "model/file_stems.hpp"
#include "model/printed_text.hpp"
#include "shell/data_dir.hpp"
#include "shell/helpers.hpp"

namespace novra::agents {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

std::string_view strip_trailing_separators(std::string_view s) {
  while (s.size() > 1 && is_separator(s.back())) s.remove_suffix(1);
  return s;
}

// Splits a path text into (parent, last component); the parent is nullopt
// when the path has no separator.
std::pair<std::optional<std::string_view>, std::string_view> split_last(std::string_view s) {
  auto sep = s.find_last_of("/\\");
  if (sep == std::string_view::npos) return {std::nullopt, s};
  auto parent = s.substr(0, sep);
  // The root keeps its separator ("/x" has the parent "/").
  if (parent.empty()) parent = s.substr(0, 1);
  while (parent.size() > 1 && is_separator(parent.back())) parent.remove_suffix(1);
  return {parent, s.substr(sep + 1)};
}

}  // namespace

std::string agent_short_name(const Agent& agent) {
  const auto& cfg = agent.connector.configDir;
  if (!cfg) return agent.name;
  auto path = strip_trailing_separators(*cfg);
  auto [parent, last] = split_last(path);
  if (last.empty() || (path.size() == 1 && is_separator(path[0])) || !is_valid_utf8(last))
    return agent.name;
  if (last.size() > 8 && last.starts_with(".claude-")) return std::string(last.substr(8));
  if (last != ".claude") return agent.name;

  // "<something>/.claude": the folder above names the agent, unless it is a
  // user's home folder.
  if (!parent) return agent.name;
  if (parent->size() == 1 && is_separator((*parent)[0])) return agent.name;
  auto [grandparent, parent_name] = split_last(*parent);
  if (parent_name.empty() || !is_valid_utf8(parent_name)) return agent.name;
  if (!grandparent) return std::string(parent_name);
  if (*grandparent == "/Users" || *grandparent == "/home" || *grandparent == "/") return agent.name;
  return std::string(parent_name);
}

Result<std::filesystem::path> sessions_dir() {
  auto data = TRY(data_dir());
  return ensure_dir(data / "sessions", "sessions/");
}

Result<std::filesystem::path> agent_session_path(std::string_view agent_id) {
  auto dir = TRY(sessions_dir());
  return dir / (model::file_stem_for_key(agent_id) + ".txt");
}

}  // namespace novra::agents

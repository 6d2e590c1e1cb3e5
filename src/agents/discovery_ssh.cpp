// Discovery over SSH: one ssh run of the discovery script and the parser of
// its four sections.
#include <algorithm>

#include "agents/discovery.hpp"
#include "agents/remote_scripts.hpp"
#include "agents/ssh_hosts.hpp"
#include "agents/ssh_run.hpp"
#include "agents/ssh_shared.hpp"
#include "model/printed_text.hpp"
#include "model/unicode.hpp"
#include "shell/app_log.hpp"
#include "shell/helpers.hpp"

namespace novra::agents {
namespace {

// The limit covers the whole ssh run, connection and discovery script together.
constexpr unsigned kDiscoveryLimitSeconds = 20;

// Only '/' is trimmed here, whereas last_component also drops '\'.
std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The last component of a path text, trailing separators ignored; nullopt
// when there is none.
std::optional<std::string_view> last_component(std::string_view s) {
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
  auto sep = s.find_last_of("/\\");
  auto last = sep == std::string_view::npos ? s : s.substr(sep + 1);
  // "/", "." or a path ending in ".." gives no component, so same_file_name is false for it.
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  return last;
}

// Splits `text` at the first `marker`: (before, after); after is empty and
// before is everything when the marker is missing.
std::pair<std::string_view, std::string_view> split_at(std::string_view text,
                                                       std::string_view marker) {
  auto pos = text.find(marker);
  if (pos == std::string_view::npos) return {text, {}};
  return {text.substr(0, pos), text.substr(pos + marker.size())};
}

// An ordered folder → value table; `first_wins` keeps the first value of a
// folder, otherwise a later line replaces it.
struct FolderTable {
  // Rows stay in insertion order and lookup is linear, so the fallback in match returns the
  // earliest row with the same last component.
  std::vector<std::pair<std::string, std::string>> rows;
  void put(std::string folder, std::string value, bool first_wins) {
    for (auto& row : rows) {
      if (row.first == folder) {
        if (!first_wins) row.second = std::move(value);
        return;
      }
    }
    rows.emplace_back(std::move(folder), std::move(value));
  }
  // Exact folder text first, then the same last component.
  const std::string* match(std::string_view folder) const {
    // The exact pass comes first, so a folder listed under its full path wins over another folder
    // that only shares its last component.
    for (const auto& row : rows)
      if (row.first == folder) return &row.second;
    for (const auto& row : rows)
      if (same_file_name(row.first, folder)) return &row.second;
    return nullptr;
  }
  // Like match, but the exact pass ignores trailing '/' on either side; it is used for process
  // folders.
  const std::string* match_trimmed(std::string_view folder) const {
    for (const auto& row : rows)
      if (trim_slashes(row.first) == trim_slashes(folder)) return &row.second;
    for (const auto& row : rows)
      if (same_file_name(row.first, folder)) return &row.second;
    return nullptr;
  }
};

Connector ssh_connector(const SshTarget& target, const std::string& folder) {
  return Connector{.kind = "ssh",
                   .configDir = folder,
                   .host = target.host,
                   .port = target.port,
                   .user = target.user,
                   .keyPath = target.keyPath};
}

}  // namespace

// Both components must be valid UTF-8, so two byte-identical invalid names never count as the same
// folder.
bool same_file_name(std::string_view a, std::string_view b) {
  auto la = last_component(a);
  auto lb = last_component(b);
  return la && lb && is_valid_utf8(*la) && is_valid_utf8(*lb) && *la == *lb;
}

// Known ssh phrases are checked in a fixed order: output containing both "Permission denied" and
// "timed out" reports the denial. Any other text falls back to its first error line, cut to 160
// characters.
std::string ssh_failure_cause(std::string_view err) {
  auto text = model::trim_unicode(err);
  if (text.empty()) return "соединение не установлено (проверьте host, порт, ключ и доступность машины)";
  if (text.find("Permission denied") != std::string_view::npos)
    return "доступ запрещён — проверьте пользователя и SSH-ключ";
  if (text.find("timed out") != std::string_view::npos)
    return "таймаут соединения — машина недоступна";
  if (text.find("Could not resolve") != std::string_view::npos ||
      text.find("Name or service not known") != std::string_view::npos)
    return "не удалось разрешить имя хоста";
  if (text.find("Connection refused") != std::string_view::npos)
    return "соединение отклонено — SSH-порт закрыт";
  return model::first_chars(ssh_first_error_line(text), 160);
}

std::vector<DiscoveredAgent> parse_ssh_output(std::string_view output, const SshTarget& target,
                                              const std::string& destination) {
  // The sections are cut from the end: MODEL first, then PROC and then TMUX are split off the
  // rest, so the expected order is DIR blocks, TMUX, PROC, MODEL. A missing marker leaves its
  // section empty.
  auto [head, model_section] = split_at(output, "===MODEL===");

  FolderTable models;
  for (auto raw : model::split_lines(model_section)) {
    auto line = model::trim_unicode_end(raw);
    if (line.empty()) continue;
    auto tab = line.find('\t');
    auto folder = model::trim_unicode(line.substr(0, tab));
    auto model = tab == std::string_view::npos ? std::string_view{} : model::trim_unicode(line.substr(tab + 1));
    // Lines without a tab or with an empty model are skipped, and the first model given for a
    // folder is kept.
    if (model.empty()) continue;
    models.put(std::string(folder), std::string(model), /*first_wins=*/true);
  }

  auto [before_proc, proc_section] = split_at(head, "===PROC===");
  auto [folder_part, session_section] = split_at(before_proc, "===TMUX===");

  FolderTable sessions;
  for (auto raw : model::split_lines(session_section)) {
    auto line = model::trim_unicode_end(raw);
    if (line.empty()) continue;
    auto tab = line.find('\t');
    // Session lines are "name<TAB>folder", and a later line for the same folder replaces the
    // earlier session name.
    if (tab == std::string_view::npos) continue;
    auto folder = model::trim_unicode(line.substr(tab + 1));
    if (folder.empty()) continue;
    sessions.put(std::string(folder), std::string(line.substr(0, tab)), /*first_wins=*/false);
  }

  std::vector<std::string> processes;
  for (auto raw : model::split_lines(proc_section)) {
    auto line = model::trim_unicode(raw);
    if (line.empty()) continue;
    // Duplicate process folders are dropped while first-seen order is kept.
    if (std::find(processes.begin(), processes.end(), line) == processes.end())
      processes.emplace_back(line);
  }
  auto process_matches = [&](std::string_view folder) {
    for (const auto& p : processes)
      if (p == folder || same_file_name(p, folder)) return true;
    return false;
  };

  std::vector<DiscoveredAgent> result;
  std::vector<std::string> seen;
  static constexpr std::string_view kDir = "===DIR===";
  // Each ===DIR=== block runs up to the next marker. In its lines, index 0 holds the rest of the
  // marker's line, indexes 1, 3, 4 and 5 give folder, modification time, memory flag and role, and
  // index 2 is not read.
  size_t pos = folder_part.find(kDir);
  while (pos != std::string_view::npos) {
    size_t start = pos + kDir.size();
    size_t next = folder_part.find(kDir, start);
    auto block = folder_part.substr(start, next == std::string_view::npos ? std::string_view::npos
                                                                          : next - start);
    // pos moves on before any continue, so a skipped block cannot repeat.
    pos = next;
    auto lines = model::split_lines(block);
    // A block with fewer than six lines is dropped whole.
    if (lines.size() < 6) continue;
    std::string folder(model::trim_unicode(lines[1]));
    // Only the first block of a folder is kept. This comparison is exact, so "/a/" and "/a" would
    // give two records.
    if (folder.empty() || std::find(seen.begin(), seen.end(), folder) != seen.end()) continue;
    seen.push_back(folder);

    DiscoveredAgent a;
    a.name = discovered_agent_name(folder);
    a.configDir = folder;
    a.machine = destination;
    const std::string* session = sessions.match(folder);
    if (session) a.tmuxSession = *session;
    // A folder counts as running when a tmux session matches it, or when any process folder equals
    // it or shares its last component.
    a.running = session != nullptr || process_matches(folder);
    // A time that is unparsable or below 1, for example "0", leaves lastActivity empty.
    if (auto mt = model::parse_i64(model::trim_unicode(lines[3])); mt && *mt >= 1)
      a.lastActivity = model::local_time_text(*mt);
    // Only the exact text "1" marks memory.
    a.hasMemory = model::trim_unicode(lines[4]) == "1";
    auto role = model::trim_unicode(lines[5]);
    if (!role.empty()) a.role = model::first_chars(role, 80);
    if (const std::string* model = models.match(folder)) a.model = *model;
    a.suggestedConnector = ssh_connector(target, folder);
    result.push_back(std::move(a));
  }

  // Process folders that match no block, by trimmed text or by last component, become running
  // records of their own, with no time, role or tmux session.
  for (const auto& p : processes) {
    bool known = false;
    for (const auto& s : seen)
      if (trim_slashes(s) == trim_slashes(p) || same_file_name(s, p)) known = true;
    if (known) continue;
    // Adding the trimmed path to seen stops a later process with the same path or the same last
    // component from being listed twice.
    seen.emplace_back(trim_slashes(p));
    DiscoveredAgent a;
    a.name = discovered_agent_name(p);
    a.configDir = p;
    a.machine = destination;
    a.running = true;
    a.hasMemory = false;
    if (const std::string* model = models.match_trimmed(p)) a.model = *model;
    a.suggestedConnector = ssh_connector(target, p);
    result.push_back(std::move(a));
  }
  return result;
}

Result<std::vector<DiscoveredAgent>> discover_over_ssh(const SshTarget& target) {
  app_log("discovery", "SSH-обнаружение агентов на " + target.host);
  // Host, user and key path are validated before any ssh run; a failure returns here without
  // connecting.
  auto destination = TRY(validate_agent_host(target.host, target.user));
  TRY_STATUS(validate_ssh_key_path(target.keyPath));
  SshAddress address{.host = target.host, .port = target.port, .user = target.user,
                     .key_path = target.keyPath};
  auto plan = ssh_command(address, destination, discovery_script());
  share_ssh_connection(plan, address, destination);
  auto run = TRY(ssh_run_with_timeout(plan, kDiscoveryLimitSeconds,
                                      "Превышен таймаут SSH-обнаружения"));
  // Any nonzero exit, not only ssh's own, is reported as a failed connection, with its cause taken
  // from stderr.
  if (run.exit_code != 0)
    return fail("Не удалось подключиться к " + destination +
                " по SSH: " + ssh_failure_cause(lossy_utf8(run.err)));
  return parse_ssh_output(lossy_utf8(run.out), target, destination);
}

}  // namespace novra::agents

/*
 * Keeps the bridge's agents.json in the host folder in step with the application's agents.json.
 * rebuild_bridge_agents reads the bridge's current file and leaves it alone when it says
 * `syncFromApp` false or when the window is signed in to this computer's bridge. Otherwise it
 * reads the application's list under the shared state-files lock, turns each usable agent into a
 * bridge entry through bridge_agents_text and entry_of, and writes only when the bytes differ.
 * host_update_bridge_config runs that rebuild only when the application file's modification time
 * moves, using one process-wide record under a mutex. write_bridge_agents_json and
 * host_sync_agents rebuild unconditionally.
 */
#include "hosting/bridge_agents.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "bridge/own_bridge_window.hpp"
#include "hosting/host.hpp"
#include "model/json_reader.hpp"
#include "model/json_writer.hpp"
#include "shell/app_log.hpp"
#include "shell/atomic_write.hpp"
#include "shell/data_dir.hpp"
#include "shell/helpers.hpp"
#include "shell/whole_file.hpp"

namespace novra::hosting {

namespace {

using json = nlohmann::json;

// Gives nothing for text that is not valid JSON.
std::optional<json> parse(std::string_view text) {
  auto v = model::parse_json_or_discarded(text);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// Returns 0 when the file is absent or unparsed, when it is not an object, or when it has no
// `agents` array.
std::size_t agents_length(const std::optional<json>& file) {
  if (!file || !file->is_object()) return 0;
  auto it = file->find("agents");
  return it != file->end() && it->is_array() ? it->size() : 0;
}

// Returns the first candidate that exists, in order; an error from exists counts as absent. If
// none exists, the bare "claude" is returned for a PATH lookup.
std::string claude_program(const fs::path& home) {
  for (fs::path candidate : {fs::path("/opt/homebrew/bin/claude"), fs::path("/usr/local/bin/claude"),
                             home / ".local" / "bin" / "claude"}) {
    std::error_code ec;
    if (fs::exists(candidate, ec)) return path_text(candidate);
  }
  return "claude";
}

// The pointer aims into `object` and is valid only while `object` lives. It is null when the key
// is missing or not a string; an empty string still gives a pointer.
const std::string* text_of(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// Precondition: `agent` has a string "id". It is dereferenced without a check, and
// bridge_agents_text filters out agents that lack one.
json entry_of(const json& agent, const std::string& claude_bin) {
  json entry = json::object();
  entry["id"] = *text_of(agent, "id");
  const std::string* s;
  entry["name"] = (s = text_of(agent, "name")) ? *s : "";
  entry["role"] = (s = text_of(agent, "role")) ? *s : "";
  // Missing or non-string fields take defaults: name and role empty, model "sonnet", status
  // "online".
  entry["model"] = (s = text_of(agent, "model")) ? *s : "sonnet";
  entry["status"] = (s = text_of(agent, "status")) ? *s : "online";
  // The static empty object lets a missing or non-object connector be read like any other
  // connector without copying, so it falls through to the mock kind.
  static const json kNoConnector = json::object();
  auto c = agent.find("connector");
  const json& connector = c != agent.end() && c->is_object() ? *c : kNoConnector;
  // A missing or unknown kind becomes "mock", which adds only `"mock": true`.
  std::string kind = (s = text_of(connector, "kind")) ? *s : "mock";
  if (kind == "local") {
    entry["local"] = true;
    entry["directLocal"] = true;
    entry["claudeBin"] = claude_bin;
    if ((s = text_of(connector, "configDir"))) entry["configDir"] = *s;
  } else if (kind == "ssh") {
    if ((s = text_of(connector, "configDir"))) entry["configDir"] = *s;
    if ((s = text_of(connector, "host"))) entry["host"] = *s;
    if ((s = text_of(connector, "user"))) entry["user"] = *s;
    // A port is kept only as a non-negative integer: 22 is copied, while -1, "22" and 22.5 are
    // dropped.
    auto port = connector.find("port");
    if (port != connector.end() && (port->is_number_unsigned() || (port->is_number_integer() && port->get<std::int64_t>() >= 0)))
      entry["port"] = *port;
    if ((s = text_of(connector, "keyPath"))) entry["sshKey"] = *s;
  } else {
    entry["mock"] = true;
  }
  return entry;
}

// `called` separates "never looked" from "looked and found no file", which is stored as an empty
// time.
struct MtimeSeen {
  std::mutex mu;
  bool called = false;
  std::optional<fs::file_time_type> time;
};
MtimeSeen& mtime_seen() {
  static MtimeSeen m;
  return m;
}

}  // namespace

// Input that is not an array gives an empty list. Non-object agents and agents without a non-empty
// string id are skipped; duplicate ids are kept. n counts the entries actually written.
std::pair<std::string, std::size_t> bridge_agents_text(const json& app_agents, const std::string& claude_bin) {
  json agents = json::array();
  if (app_agents.is_array())
    for (const auto& agent : app_agents) {
      if (!agent.is_object()) continue;
      const std::string* id = text_of(agent, "id");
      if (!id || id->empty()) continue;
      agents.push_back(entry_of(agent, claude_bin));
    }
  std::size_t n = agents.size();
  // nightlyReset false and timeoutSec 600 are fixed; the application's list does not change them.
  json top = {{"agents", std::move(agents)}, {"nightlyReset", false}, {"timeoutSec", 600}};
  // This exact text is what gets compared byte for byte with the old file before writing.
  return {model::write_json(top, model::Style::pretty), n};
}

namespace {

// What one pass of the writer did: the list's length, and whether the
// bridge's file now holds other bytes than before.
struct Written {
  std::size_t agents = 0;
  bool changed = false;
};

Result<Written> rebuild_bridge_agents() {
  fs::path target = TRY(host_dir()) / "agents.json";
  std::optional<std::string> old_text;
  // When read_file_bytes yields nothing, old_text stays empty, so the file counts as new and
  // `changed` ends up true.
  if (auto text = read_file_bytes(target, 64u << 20)) old_text = std::move(*text);
  std::optional<json> existing;
  if (old_text) existing = parse(*old_text);
  if (existing && existing->is_object()) {
    auto sync = existing->find("syncFromApp");
    // Only the JSON boolean false stops syncing; a missing key or a string "false" lets the
    // rebuild go ahead.
    if (sync != existing->end() && sync->is_boolean() && !sync->get<bool>()) {
      std::size_t n = agents_length(existing);
      app_log("host", "agents.json моста ведётся переносом, список приложения не применяется: агентов " +
                          std::to_string(n));
      return Written{n, false};
    }
  }
  if (bridge::host_session_is_local()) {
    // While the list is frozen, the count reported is the length of the existing list.
    std::size_t n = agents_length(existing);
    app_log("host", "окно вошло в свой мост, список приложения не применяется: агентов " + std::to_string(n));
    return Written{n, false};
  }
  fs::path home = TRY(host_home_dir());
  std::string source = "[]";
  {
    // The application's file is read while holding the shared side of state_files_lock.
    std::shared_lock lock(state_files_lock());
    if (auto text = read_file_bytes(home / kDataFolderName / "agents.json")) source = std::move(*text);
  }
  // A missing file (read as "[]") or unparsable text both give an empty array, so the bridge's
  // list is then written with no agents.
  json app = parse(source).value_or(json::array());
  auto [text, n] = bridge_agents_text(app, claude_program(home));
  // `changed` is computed against the old bytes before writing, since write_if_changed does not
  // report it.
  const bool changed = !old_text || *old_text != text;
  TRY(write_if_changed(target, text));
  return Written{n, changed};
}

}  // namespace

Result<std::size_t> write_bridge_agents_json() {
  // The `changed` flag is dropped; only the count is returned.
  auto written = TRY(rebuild_bridge_agents());
  return written.agents;
}

// Every launcher pass (5 s) comes here: the log gets a line only when the
// application's list moved on and the bridge's file took other bytes, or a
// write failed. A missing agents.json counts as a time of its own ("none"),
// so a fresh data folder is looked at once, not at every pass.
void host_update_bridge_config(const model::HostState&) {
  auto home = host_home_dir();
  // When there is no home directory, nothing is checked or logged.
  if (!home) return;
  std::error_code ec;
  auto t = fs::last_write_time(*home / kDataFolderName / "agents.json", ec);
  // Any error, a missing file included, becomes an empty time; a second call that still sees no
  // file is therefore skipped.
  std::optional<fs::file_time_type> now = ec ? std::nullopt : std::optional(t);
  auto& seen = mtime_seen();
  // The lock is held through the whole rebuild, so concurrent passes run one after another and the
  // later one sees the updated time.
  std::lock_guard lock(seen.mu);
  if (seen.called && seen.time == now) return;
  seen.called = true;
  // The time is stored before rebuilding, so a failed rebuild is not retried until the file's time
  // changes again.
  seen.time = now;
  auto written = rebuild_bridge_agents();
  if (!written)
    app_log("host", "не удалось обновить конфиг моста: " + written.error());
  else if (written->changed)
    app_log("host", "конфиг моста обновлён: агентов " + std::to_string(written->agents));
}

Result<std::size_t> host_sync_agents() {
  TRY(host_ensure_init());
  return write_bridge_agents_json();
}

}  // namespace novra::hosting

/*
 * Assembles what the host panel shows from host.json, agents.json, the bridge's health reply, the
 * rendezvous record and the children's log tails. It also answers owner-access and window-local
 * queries. Log reads start at the offset recorded when the current child started, so an earlier
 * run's lines do not count. host_status writes its JSON in a fixed key order;
 * host_set_window_local holds HostLock across its read and write of host.json.
 */
#include "hosting/status.hpp"

#include <nlohmann/json.hpp>

#include "bridge/own_bridge.hpp"
#include "bridge/session_file.hpp"
#include "hosting/bridge_health.hpp"
#include "hosting/child_start.hpp"
#include "hosting/children.hpp"
#include "hosting/host.hpp"
#include "model/json_reader.hpp"
#include "model/json_writer.hpp"
#include "model/printed_text.hpp"
#include "model/unicode.hpp"
#include "shell/helpers.hpp"
#include "shell/whole_file.hpp"

namespace novra::hosting {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The tail of a log from `from` on (what the current child wrote), lossily
// decoded: a damaged byte never hides the lines around it.
std::optional<std::string> log_tail(const fs::path& path, std::uint64_t from = 0) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  if (from > size) from = 0;  // replaced since the child started
  // Example: from 5000 in a 100000-byte file gives want = min(65536, 95000) = 65536.
  std::uint64_t want = std::min<std::uint64_t>(kLogTailBytes, size - from);
  auto tail = read_file_tail(path, want);
  if (!tail) return std::nullopt;
  // What was appended meanwhile may come too; never reach before `from`.
  return lossy_utf8(*tail);
}

// Scans the last 40 lines of the current tunnel run from newest to oldest. Whichever of "publisher
// session ended" or "registered svcId=" appears latest decides, so a registration followed by an
// end reads as not published. No tunnel child or no readable log also means false.
bool published(const fs::path& folder) {
  auto tunnel = host_child_info(Slot::Tunnel);
  if (!tunnel) return false;
  auto text = log_tail(folder / "logs" / "publisher.log", tunnel->log_offset);
  if (!text) return false;
  auto lines = model::last_lines(*text, 40);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->find("publisher session ended") != std::string::npos) return false;
    if (it->find("registered svcId=") != std::string::npos) return true;
  }
  return false;
}

// owner.key must be exactly 64 hex digits, in either case, to be offered.
bool hex64(std::string_view key) {
  if (key.size() != 64) return false;
  for (char c : key)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

Result<std::string> host_status() {
  model::HostState state = TRY(host_ensure_init());
  fs::path folder = TRY(host_dir());
  std::size_t agents = 0;
  // Reads at most 64 MiB; an unreadable or malformed agents.json counts as zero agents.
  if (auto text = read_file_bytes(folder / "agents.json", 64u << 20)) {
    auto v = model::parse_json_or_discarded(*text);
    if (v.is_object())
      if (auto it = v.find("agents"); it != v.end() && it->is_array()) agents = it->size();
  }
  std::optional<json> health;
  // Health is asked only while the bridge child is alive. bridgeRunning below is true whenever a
  // body arrived within 1.5 s, even a non-JSON one, because the discarded value still fills the
  // optional.
  if (host_child_alive(Slot::Bridge))
    if (auto body = bridge_health(state.bridgePort, 1500ms)) health = model::parse_json_or_discarded(*body);
  bool office = false;
  if (health)
    if (auto it = health->find("office"); it != health->end() && it->is_boolean()) office = it->get<bool>();
  model::Rendezvous rv = read_rendezvous();
  auto problem = bridge_problem();

  std::string out;
  model::JsonWriter w(out);
  w.begin_object();
  w.key("enabled");
  w.boolean(true);
  w.key("name");
  w.string(state.name);
  w.key("svcId");
  w.string(state.svcId);
  w.key("bridgePort");
  w.number(static_cast<std::uint64_t>(state.bridgePort));
  w.key("bridgeRunning");
  w.boolean(health.has_value());
  w.key("publisherRunning");
  w.boolean(host_child_alive(Slot::Tunnel));
  w.key("published");
  w.boolean(published(folder));
  w.key("rendezvous");
  w.begin_object();
  // The seven rendezvous fields are always written, even when empty; svyaz is written only when
  // non-empty.
  for (auto [k, v] : {std::pair<const char*, const std::string*>{"id", &rv.id},
                      {"addr", &rv.addr},
                      {"transport", &rv.transport},
                      {"sni", &rv.sni},
                      {"x25519", &rv.x25519},
                      {"mlkem", &rv.mlkem},
                      {"psk", &rv.psk}}) {
    w.key(k);
    w.string(*v);
  }
  if (!rv.svyaz.empty()) {
    w.key("svyaz");
    w.string(rv.svyaz);
  }
  w.end_object();
  w.key("keyRotatedAt");
  w.string(state.keyRotatedAt);
  w.key("agents");
  w.number(static_cast<std::uint64_t>(agents));
  w.key("office");
  w.boolean(office);
  w.key("localOffice");
  // localOffice is true exactly when no bridge session is stored.
  w.boolean(!bridge::bridge_session_stored());
  w.key("bridgeProblem");
  if (problem)
    w.string(*problem);
  else
    w.null();
  w.key("hostResources");
  w.boolean(host_resources_present());
  w.end_object();
  return out;
}

Result<std::string> host_logs() {
  fs::path folder = TRY(host_dir());
  std::string out;
  for (const char* name : {"bridge.log", "publisher.log"}) {
    out += "=== " + std::string(name) + " ===\n";
    auto text = log_tail(folder / "logs" / name);
    if (!text) continue;
    for (const auto& line : model::last_lines(*text, 40)) out += line + "\n";
  }
  return out;
}

// Without both a valid owner.key and host.json's port the answer is NotHost. Ready also needs
// three ports to agree: the tracked bridge child's, the current host bridge port and host.json's.
// owner_confirmed must then pass for that child's pid; otherwise the answer is NotReady.
OwnerAccess host_owner_access() {
  std::optional<std::string> key;
  std::optional<std::uint16_t> port;
  if (auto folder = host_dir()) {
    if (auto state = read_host_state()) port = state->bridgePort;
    if (auto bytes = read_file_bytes(*folder / "owner.key", 4096, false)) {
      std::string_view k = model::trim_unicode(*bytes);
      if (hex64(k)) key = std::string(k);
    }
  }
  auto bridge = host_child_info(Slot::Bridge);
  if (!key || !port) return {};
  OwnerAccess not_ready{OwnerAccessKind::NotReady, {}, {}};
  if (!bridge || host_bridge_port() != *port || bridge->port != *port) return not_ready;
  if (!owner_confirmed(bridge->pid, *port)) return not_ready;
  return {OwnerAccessKind::Ready, bridge::own_bridge_address(*port), *key};
}

bool host_window_local() {
  auto state = read_host_state();
  return state && state->windowLocal;
}

// Turning the mark on without a readable host.json fails with its read error, while turning it off
// is then a no-op. An unchanged value skips the write.
Status host_set_window_local(bool on) {
  fs::path folder = TRY(host_dir());
  HostLock lock(folder);
  auto state = read_host_state();
  if (!state) {
    if (on) return fail(state.error());
    return {};
  }
  if (state->windowLocal == on) return {};
  state->windowLocal = on;
  return write_host_state(*state);
}

}  // namespace novra::hosting

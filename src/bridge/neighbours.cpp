/*
 * Holds one process-wide Neighbours value and forwards each call to the function stored in it,
 * answering with a fixed default when that field is empty: false, nullopt, an empty string, an
 * empty OwnerAccess or an error text. The value is read and written without a lock.
 * host_owner_access additionally filters host mode's answer so an owner key passes only with a
 * loopback base URL.
 */
#include "bridge/neighbours.hpp"

namespace novra::bridge {
namespace {
// A function-local static, created on first use, shared by every caller.
Neighbours& slot() {
  static Neighbours n;
  return n;
}

// "http://127.0.0.1:{port}" with a port of 1 to 65535 in plain decimal.
bool is_loopback_base(std::string_view url) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!url.starts_with(kPrefix)) return false;
  std::string_view port = url.substr(kPrefix.size());
  // At most five digits and no leading zero: ":0", ":080" and ":" fail; five digits cannot
  // overflow unsigned before the 65535 check, so ":65536" fails and ":8080" passes.
  if (port.empty() || port.size() > 5 || port[0] == '0') return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

}  // namespace

void set_neighbours(Neighbours n) { slot() = std::move(n); }
void update_neighbours(const std::function<void(Neighbours&)>& edit) { edit(slot()); }
const Neighbours& neighbours() { return slot(); }

bool zura_is_service_url(std::string_view url) {
  return slot().zura_is_service_url && slot().zura_is_service_url(url);
}
Result<std::string> zura_session_token_for_route() {
  if (!slot().zura_session_token_for_route) return fail("Войдите в ZURA");
  return slot().zura_session_token_for_route();
}
std::optional<Result<std::string>> zura_refresh_session(const std::string& refused_token) {
  if (!slot().zura_refresh_session) return std::nullopt;
  return slot().zura_refresh_session(refused_token);
}
void zura_erase_after_novra_change() {
  if (slot().zura_erase_after_novra_change) slot().zura_erase_after_novra_change();
}
bool zura_is_hired_agent_id(const std::string& agent_id) {
  return slot().zura_is_hired_agent_id && slot().zura_is_hired_agent_id(agent_id);
}
void zura_route_clear() {
  if (slot().zura_route_clear) slot().zura_route_clear();
}
std::string zura_base_url() { return slot().zura_base_url ? slot().zura_base_url() : std::string(); }
OwnerAccess host_owner_access() {
  if (!slot().host_owner_access) return {};
  OwnerAccess access = slot().host_owner_access();
  // The owner key opens everything on the own bridge: whatever host mode
  // reports, it is handed out only for a bridge on the loopback address.
  if (access.kind == OwnerAccessKind::Access && (!is_loopback_base(access.base_url) || access.key.empty())) return {};
  return access;
}
std::optional<std::string> host_public_url() {
  return slot().host_public_url ? slot().host_public_url() : std::nullopt;
}
Status host_set_window_local(bool on) {
  if (slot().host_set_window_local) return slot().host_set_window_local(on);
  // Without host mode, turning the mark off succeeds and turning it on fails.
  if (on) return fail("host.json: файл не найден");
  return {};
}
Result<HostWindowState> read_host_state() {
  if (slot().read_host_state) return slot().read_host_state();
  return fail("host.json: файл не найден");
}
std::optional<std::uint16_t> host_local_bridge_port() {
  // nullopt whenever host state cannot be read, including when no reader is installed.
  auto s = read_host_state();
  if (!s) return std::nullopt;
  return s->bridge_port;
}
void forget_history_cache(const std::string& data_dir_text) {
  if (slot().forget_history_cache) slot().forget_history_cache(data_dir_text);
}
void connectors_clear_failed_downloads() {
  if (slot().clear_failed_downloads) slot().clear_failed_downloads();
}
std::optional<std::string> agent_picture(const AgentPictureAsk& ask) {
  return slot().agent_picture ? slot().agent_picture(ask) : std::nullopt;
}

}  // namespace novra::bridge

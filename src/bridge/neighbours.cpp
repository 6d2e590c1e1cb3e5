#include "bridge/neighbours.hpp"

namespace novra::bridge {
namespace {
Neighbours& slot() {
  static Neighbours n;
  return n;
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
OwnerAccess host_owner_access() { return slot().host_owner_access ? slot().host_owner_access() : OwnerAccess{}; }
std::optional<std::string> host_public_url() {
  return slot().host_public_url ? slot().host_public_url() : std::nullopt;
}
Status host_set_window_local(bool on) {
  if (slot().host_set_window_local) return slot().host_set_window_local(on);
  if (on) return fail("host.json: файл не найден");
  return {};
}
Result<HostWindowState> read_host_state() {
  if (slot().read_host_state) return slot().read_host_state();
  return fail("host.json: файл не найден");
}
std::optional<std::uint16_t> host_local_bridge_port() {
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
